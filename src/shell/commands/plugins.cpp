/*
 * Resolves folders and paths for the page and puts a picture's bytes on the clipboard. A base
 * directory is a number that directory_of maps to a folder, drawing on environment variables, the
 * user-dirs.dirs file or a default under the home folder. Path commands work on the text through
 * normal, so they don't ask whether a path exists. A missing or mistyped required argument comes
 * back as an error Result.
 */
#include "shell/commands/plugins.hpp"

#include "shell/commands/desktop.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace varnica::shell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The contains test must come before args[key]: indexing a const json object with an absent key is
// undefined behaviour.
Result<std::string> text_arg(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return Error::other(fmt::format("missing required key {} (a string)", key));
}

// An empty array is accepted and gives an empty list, but one element that isn't a string fails
// the whole call.
Result<std::vector<std::string>> paths_arg(const json& args) {
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
    return Error::other("missing required key paths (an array of strings)");
  std::vector<std::string> paths;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) return Error::other("paths must hold only strings");
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

// "." and ".." folded away, no trailing separator except the root's.
std::string normal(const fs::path& p) {
  // Folding is purely textual and leaves symlinks unresolved: "a/b/../c/" becomes "a/c/", and the
  // loop below then drops the last separator.
  std::string s = p.lexically_normal().string();
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Only an absolute value counts; an unset, empty or relative variable gives the fallback.
std::string env_or(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? std::string(value) : fallback.string();
}

fs::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/");
}

fs::path config_home() { return env_or("XDG_CONFIG_HOME", home() / ".config"); }
fs::path data_home() { return env_or("XDG_DATA_HOME", home() / ".local" / "share"); }
fs::path cache_home() { return env_or("XDG_CACHE_HOME", home() / ".cache"); }

// A user folder from "user-dirs.dirs" (XDG_PICTURES_DIR="$HOME/Pictures"), as the desktop's
// folder settings name it.
std::optional<fs::path> user_dir(std::string_view key) {
  // If the file can't be opened, the first getline fails and the lookup goes straight to the
  // defaults after the loop.
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || !line.ends_with("\"")) continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) value = home().string() + value.substr(5);
    if (!value.starts_with("/")) return std::nullopt;
    // A folder set to the home folder itself means the user turned it off.
    if (normal(value) == normal(home()) && key != "DESKTOP")
      return std::nullopt;
    return fs::path(value);
  }
  // Only the desktop has a default; any other folder missing from the file gives nothing.
  if (key == "DESKTOP") return home() / "Desktop";
  return std::nullopt;
}

// The numbers arrive in the page's arguments, so renumbering a case changes what callers get. The
// folder returned may not exist yet.
std::optional<fs::path> directory_of(int number) {
  const fs::path app(kAppIdentifier);
  switch (number) {
    case 1: return user_dir("MUSIC");
    case 2: return cache_home();
    case 3: return config_home();
    case 4:
    case 5: return data_home();
    case 6: return user_dir("DOCUMENTS");
    case 7: return user_dir("DOWNLOAD");
    case 8: return user_dir("PICTURES");
    case 9: return user_dir("PUBLICSHARE");
    case 10: return user_dir("VIDEOS");
    case 11: {
      std::error_code ec;
      // The link names the running executable; the error_code overload reports a failed read
      // without throwing.
      const fs::path self = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return self.parent_path();
    }
    case 12: return env_or("TMPDIR", "/tmp");
    case 13: return config_home() / app;
    case 14:
    case 15: return data_home() / app;
    case 16: return cache_home() / app;
    case 17: return data_home() / app / "logs";
    case 18: return user_dir("DESKTOP");
    case 19: return env_or("XDG_BIN_HOME", home() / ".local" / "bin");
    case 20: return data_home() / "fonts";
    case 21: return home();
    case 22: {
      // There is no default for this folder, so env_or, which needs a fallback, doesn't fit.
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (runtime && *runtime == '/') return fs::path(runtime);
      return std::nullopt;
    }
    case 23: return user_dir("TEMPLATES");
    default: return std::nullopt;
  }
}

Result<json> resolve_directory(const json& args) {
  if (!args.is_object() || !args.contains("directory") || !args["directory"].is_number_integer())
    return Error::other("missing required key directory (a base directory number)");
  auto base = VARNICA_TRY(base_directory(args["directory"].get<int>()));
  // The path is optional: without a string here the base folder itself is the answer.
  if (args.contains("path") && args["path"].is_string()) {
    // The check is on the folded form: "a/../b" becomes "b" and passes, while "a/../../b" becomes
    // "../b" and is refused.
    const fs::path rel = args["path"].get<std::string>();
    // The folder's own name for a file is kept inside it.
    if (rel.is_absolute() || normal(rel).starts_with(".."))
      return Error::other("the path must stay inside the base directory");
    base /= rel;
  }
  return shell::json_result(json(normal(base)));
}

}  // namespace

// An unknown number and a known folder that isn't set both end in this error.
Result<fs::path> base_directory(int number) {
  if (auto dir = directory_of(number)) return *dir;
  return Error::other(fmt::format("no folder for base directory {} on this system", number));
}

// An empty optional means the command isn't a path command; a failed one is a Result holding an
// error.
std::optional<Result<json>> path_command(std::string_view command, const json& args) {
  using R = Result<json>;
  if (command == "resolve_directory") return resolve_directory(args);
  if (command == "join" || command == "resolve") {
    auto paths = paths_arg(args);
    if (!paths) return R(paths.error());
    fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
    // An absolute part replaces what came before it, so "/a", "/b", "c" gives "/b/c".
    for (const auto& p : *paths) joined /= p;
    return shell::json_result(json(normal(joined)));
  }
  // The name is tested before the argument is read, so an unknown command isn't answered with a
  // complaint about a missing path.
  if (command != "basename" && command != "dirname" && command != "extname" &&
      command != "is_absolute" && command != "normalize")
    return std::nullopt;
  auto text = text_arg(args, "path");
  if (!text) return R(text.error());
  const fs::path path = *text;
  if (command == "is_absolute") return shell::json_result(json(path.is_absolute()));
  if (command == "normalize") return shell::json_result(json(text->empty() ? "." : normal(path)));
  // Normalizing first drops a trailing separator, so "/a/b/" yields "b" and not an empty name.
  const fs::path name = fs::path(normal(path)).filename();
  if (command == "dirname") {
    // A bare name such as "b" has no parent and fails, while the root is its own parent.
    const fs::path parent = fs::path(normal(path)).parent_path();
    if (parent.empty()) return R(Error::other("Couldn't get the parent directory"));
    return shell::json_result(json(parent.string()));
  }
  if (name.empty() || name == "." || name == "..")
    return R(Error::other("Couldn't get the basename"));
  if (command == "extname") {
    // The extension includes its dot, so a size below 2 means none or a lone dot; "a.tar.gz" gives
    // "gz" and ".profile" fails.
    const std::string ext = name.extension().string();
    if (ext.size() < 2) return R(Error::other("Couldn't get the extension of the file"));
    return shell::json_result(json(ext.substr(1)));
  }
  std::string base = name.string();
  if (args.contains("ext") && args["ext"].is_string()) {
    const std::string ext = args["ext"].get<std::string>();
    // The strict comparison keeps a name that consists only of the suffix: "photo.png" less ".png"
    // is "photo", but ".png" stays whole.
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
      base.resize(base.size() - ext.size());
  }
  return shell::json_result(json(base));
}

Result<json> write_clipboard_image(Shell& shell, const json& args) {
  if (!args.is_object() || !args.contains("image") || !args["image"].is_array())
    return Error::other("missing required key image (the picture's bytes)");
  std::string bytes;
  bytes.reserve(args["image"].size());
  // One bad element fails the call before the clipboard is touched.
  for (const auto& b : args["image"]) {
    if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
      return Error::other("image must hold bytes (0 to 255)");
    bytes.push_back(static_cast<char>(b.get<int>()));
  }
  VARNICA_TRY_VOID(put_image_on_clipboard(shell, bytes));
  return shell::json_result(json(nullptr));
}

}  // namespace varnica::shell::commands
