/*
 * Calls the path commands and the clipboard's picture command directly, with JSON arguments as a
 * page would send them. The path tests go through answer(), which turns a value, an error or an
 * unknown command into one JSON value, so a table of cases can hold them all. The base directory
 * test points HOME and the XDG variables at a temporary folder first, because the answers come
 * from the environment. The clipboard test uses a headless shell: a good picture gets through
 * decoding and stops at the missing clipboard, so the error text shows which step refused.
 */
#include "shell/commands/plugins.hpp"

#include "shell/headless_shell.hpp"
#include "support/image_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

// The answer's value, or "error: " and its text.
json answer(std::string_view command, const json& args) {
  // The answer has two layers. The outer one is empty when the group has no such command, and the
  // inner one holds the value or the error, hence the double dereference below.
  auto r = path_command(command, args);
  if (!r) return "no such command";
  return *r ? **r : json("error: " + r->error().message);
}

TEST(PathCommands, AnswerThePathsTextAsThePageExpects) {
  struct Case {
    std::string_view command;
    json args;
    json expected;
  };
  // Paths are handled as text, and none of these folders needs to exist. A later absolute part
  // replaces all before it, so "/media" and "/etc" join to "/etc". ".." takes away the part before
  // it: "clips/../pictures" leaves "pictures". Only the last extension counts, so "a.tar.gz" gives
  // "gz".
  const std::vector<Case> cases = {
      {"basename", {{"path", "/media/clips/a.tar.gz"}}, "a.tar.gz"},
      {"basename", {{"path", "/media/clips/a.mp4"}, {"ext", ".mp4"}}, "a"},
      {"basename", {{"path", "/media/clips/"}}, "clips"},
      {"basename", {{"path", "/"}}, "error: Couldn't get the basename"},
      {"dirname", {{"path", "/media/clips/a.mp4"}}, "/media/clips"},
      {"dirname", {{"path", "a.mp4"}}, "error: Couldn't get the parent directory"},
      {"extname", {{"path", "/media/a.tar.gz"}}, "gz"},
      {"extname", {{"path", "/media/README"}}, "error: Couldn't get the extension of the file"},
      {"is_absolute", {{"path", "/media"}}, true},
      {"is_absolute", {{"path", "media/../x"}}, false},
      {"normalize", {{"path", "/media/./clips/../pictures//"}}, "/media/pictures"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"/media", "clips", "../pictures", "a.png"}}}, "/media/pictures/a.png"},
      {"join", {{"paths", {"/media", "/etc"}}}, "/etc"},
      {"resolve", {{"paths", {"/media", "x", ".."}}}, "/media"},
      {"join", {{"paths", "/media"}}, "error: missing required key paths (an array of strings)"},
      {"basename", json::object(), "error: missing required key path (a string)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.command, c.args), c.expected) << c.command << " " << c.args;
  // Kept out of the table because the answer depends on the folder the test runs in: a relative
  // path is resolved against the current directory.
  EXPECT_EQ(answer("resolve", {{"paths", {"x"}}}),
            (std::filesystem::current_path() / "x").string());
  EXPECT_EQ(answer("to_string", json::object()), "no such command");
}

TEST(PathCommands, BaseDirectoriesFollowTheXdgFolders) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home / "conf").string());
  // Unset, so the data folder falls back to .local/share under HOME, while the config folder above
  // follows its variable. The cases show both ways.
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The file is looked up in the config folder set above. It holds a comment line to skip and
  // $HOME to expand, so the pictures entry becomes the home folder plus "/Bilder".
  home.write("conf/user-dirs.dirs",
             "# written by the desktop\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
             "XDG_MUSIC_DIR=\"$HOME/\"\n");
  const std::string h = home.path().string();
  // 8 takes its folder from the file's pictures entry, while 18 has no entry there and gets
  // Desktop under home. An absolute `path` is refused along with "..", since joining it would
  // replace the base altogether.
  const std::vector<std::pair<json, json>> cases = {
      {{{"directory", 8}}, h + "/Bilder"},
      {{{"directory", 8}, {"path", "holiday/a.png"}}, h + "/Bilder/holiday/a.png"},
      {{{"directory", 13}}, h + "/conf/com.varnica.app"},
      {{{"directory", 14}}, h + "/.local/share/com.varnica.app"},
      {{{"directory", 17}}, h + "/.local/share/com.varnica.app/logs"},
      {{{"directory", 18}}, h + "/Desktop"},
      {{{"directory", 21}}, h},
      {{{"directory", 1}}, "error: no folder for base directory 1 on this system"},
      {{{"directory", 10}}, "error: no folder for base directory 10 on this system"},
      {{{"directory", 22}}, "error: no folder for base directory 22 on this system"},
      {{{"directory", 99}}, "error: no folder for base directory 99 on this system"},
      {{{"directory", 8}, {"path", "../../etc/passwd"}},
       "error: the path must stay inside the base directory"},
      {{{"directory", 8}, {"path", "/etc/passwd"}},
       "error: the path must stay inside the base directory"},
      {{{"directory", "Picture"}},
       "error: missing required key directory (a base directory number)"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(answer("resolve_directory", args), expected) << args;
}

TEST(ClipboardWriteImage, DecodesThePicturesBytesBeforeTheClipboard) {
  test::TempDir dir;
  test::write_solid_image(dir / "red.png", 8, 6, {255, 0, 0});
  std::ifstream in(dir / "red.png", std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  json bytes = json::array();
  // The loop variable is unsigned so that bytes above 127 go in as 128 to 255; as negative numbers
  // they would fail the range check.
  for (unsigned char c : png) bytes.push_back(c);
  HeadlessShell shell{HeadlessShell::Options{}};
  const auto text = [&](const json& args) {
    auto r = write_clipboard_image(shell, args);
    return r ? std::string("written") : r.error().message;
  };
  // Headless, the picture decodes and only the clipboard is missing.
  EXPECT_EQ(text({{"image", bytes}}),
            "Failed to write image to clipboard: The clipboard needs the desktop window; the "
            "program runs headless");
  // Three valid bytes that are no picture: they pass the argument check and fail in the decoder,
  // as the prefix of the message shows.
  EXPECT_EQ(text({{"image", {1, 2, 3}}}),
            "Failed to decode image for clipboard: unknown image format");
  // 300 is refused while the arguments are read, before any decoding, so the decoder's prefix is
  // missing.
  EXPECT_EQ(text({{"image", {1, 300}}}), "image must hold bytes (0 to 255)");
  // A string is not taken as a path to load; the command wants the bytes themselves.
  EXPECT_EQ(text({{"image", "red.png"}}), "missing required key image (the picture's bytes)");
}

}  // namespace
}  // namespace varnica::shell::commands
