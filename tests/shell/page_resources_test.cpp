// The page's resources without a display: the table, images decoded and read back, the
// folders an image path may come from, and menu trees with their argument checks.
#include "shell/asset_scope.hpp"
#include "shell/commands/image.hpp"
#include "shell/commands/menu.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

// A kind of resource with no state that is neither image nor menu. Its name turns up in the
// table's message when a rid is asked for as another type.
struct Fake : Resource {
  static constexpr std::string_view kKindName = "fake";
  std::string_view kind_name() const override { return kKindName; }
};

TEST(PluginCommandsResources, TableHandsOutFreshRidsAndRefusesClosedOrOtherKinds) {
  ResourceTable table;
  const Rid first = table.add(std::make_shared<Fake>());
  const Rid second = table.add(std::make_shared<Image>(1, 1, std::vector<std::uint8_t>(4)));
  // Rids count upwards one by one. The messages below spell out "resource 1", so they also rely on
  // a new table starting at 1.
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(table.get<Fake>(first));
  // The rid is live here, only of another kind, so the error names both kinds. After the close
  // below, the same rid gives the other message, that it does not exist.
  const auto wrong = table.get<Image>(first);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "resource 1 is a fake, not a image");
  ASSERT_TRUE(table.close(first));
  EXPECT_EQ(table.get<Fake>(first).error().message,
            "resource 1 does not exist: it was closed or never made");
  // Closing is not idempotent: a second close of the same rid is an error, not a quiet success.
  EXPECT_FALSE(table.close(first));
  // A closed rid is never given again.
  EXPECT_EQ(table.add(std::make_shared<Fake>()), second + 1);
}

// Runs `command` of a group with `args`: its answer, or "error: " and its text.
template <class F>
json run(F&& group, std::string_view command, const json& args) {
  const IpcPayload payload{args};
  // The prefix reaches the reader as part of the full command name, while the group gets the bare
  // `command`. That is why argument errors below say `plugin:x|new` and the dispatch still sees
  // "new".
  const std::string name = "plugin:x|" + std::string(command);
  const IpcArgs reader(name, payload);
  auto answer = group(command, reader);
  // Both outcomes become JSON, so a test can compare either with EXPECT_EQ. A command that answers
  // nothing gives JSON null, which no "error: ..." string equals.
  return answer ? *answer : json("error: " + answer.error().message);
}

// Bytes must reach the command as an array of numbers, and a std::string would become a JSON
// string instead. Going through uint8_t also keeps high bytes positive: 0x89, the first byte of a
// PNG, becomes 137.
std::vector<std::uint8_t> as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(PluginCommandsImage, DecodesBytesAndPathsTheWindowMayReadAndGivesPixelsBack) {
  test::TempDir dir, outside;
  test::write_solid_image(dir / "red.png", 3, 2, {250, 10, 20});
  ResourceTable table;
  AssetScope scope;
  // Only `dir` is allowed. `outside` stays unknown to the scope, which is what the refused
  // from_path cases below depend on.
  ASSERT_TRUE(scope.allow_directory(dir.path(), true));
  // Ties each call to the same table and scope, so a rid made by one command can be used by the
  // next.
  const auto image = [&](std::string_view command, const json& args) {
    return run([&](auto c, const IpcArgs& a) { return image_command(table, scope, c, a); }, command,
               args);
  };
  const json from_bytes =
      image("from_bytes", {{"bytes", as_bytes(test::read_file(dir / "red.png"))}});
  // A made image is answered as a bare rid number and a failure as a string, so the type tells
  // them apart. On failure the streamed value is the error text.
  ASSERT_TRUE(from_bytes.is_number()) << from_bytes;
  EXPECT_EQ(image("size", {{"rid", from_bytes}}), (json{{"width", 3}, {"height", 2}}));
  const json rgba = image("rgba", {{"rid", from_bytes}});
  // 3 x 2 pixels of 4 bytes make 24. This has to be an ASSERT, since the next line steps four
  // elements into the array.
  ASSERT_EQ(rgba.size(), 24u) << rgba;
  // The fixture's colour has three channels; the picture read back has a fourth, alpha, at 255 for
  // opaque.
  EXPECT_EQ(json(std::vector<json>(rgba.begin(), rgba.begin() + 4)), json({250, 10, 20, 255}));

  // 2 x 1 pixels take exactly these 8 bytes, which must come back unchanged.
  const json made = image("new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(made.is_number()) << made;
  EXPECT_EQ(image("rgba", {{"rid", made}}), json({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(image("from_path", {{"path", (dir / "red.png").string()}}).is_number());

  // A header that claims more pixels than the limits is refused before any decoding.
  std::string huge = test::read_file(dir / "red.png");
  // In a PNG, width and height follow the 8-byte signature and the 4-byte length and type of the
  // first chunk, so they start at byte 16. Each becomes 0x00010000, or 65536, which claims over
  // four billion pixels. The explicit length 8 is needed because the literal starts with a NUL,
  // where a plain C string would end.
  huge.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
  // The link may be made before its target exists. The target is written on the next line, so by
  // the time the cases run, a refusal is about where the file lies and not about a missing file.
  std::filesystem::create_symlink(outside / "red.png", dir / "link.png");
  test::write_solid_image(outside / "red.png", 3, 2, {250, 10, 20});
  struct Case {
    std::string_view command;
    json args;
    std::string error;
  };
  // The link's own path lies inside the allowed folder and only its target is outside, so
  // comparing the text of the path would let it through. The error still names the path as the
  // page gave it, not the target.
  const std::vector<Case> refused = {
      {"new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "1 x 1 RGBA pixels take 4 bytes, not 3"},
      {"new",
       {{"rgba", json::array()}, {"width", 0}, {"height", 1}},
       "an image needs at least one pixel"},
      {"new",
       {{"rgba", {1, 2, 300, 4}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:x|new`: expected bytes (integers 0 to 255)"},
      {"from_bytes", {{"bytes", as_bytes("not a picture")}}, "unknown or damaged image format"},
      {"from_bytes", {{"bytes", as_bytes(huge)}}, "the image exceeds the pixel limits"},
      {"from_path",
       {{"path", (outside / "red.png").string()}},
       (outside / "red.png").string() + " lies outside the folders the window may read"},
      {"from_path",
       {{"path", (dir / "link.png").string()}},
       (dir / "link.png").string() + " lies outside the folders the window may read"},
      {"from_path", {{"path", "red.png"}}, "the image path must be absolute: red.png"},
      {"size", {{"rid", 999}}, "resource 999 does not exist: it was closed or never made"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(image(c.command, c.args), "error: " + c.error) << c.command << " " << c.args;
}

// One menu host with its table and a count of the changes it reports. The host works on `table`
// and its last callback captures `this`, so `table` is declared before `host`, and a fixture must
// stay where it was built: a copy's callback would still count in the first one.
struct MenuFixture {
  ResourceTable table;
  int changes = 0;
  MenuHost host{table, nullptr, nullptr, [](const std::string&) {}, [this] { ++changes; }};
  json operator()(std::string_view command, const json& args) {
    return run([&](auto c, const IpcArgs& a) { return menu_command(host, c, a); }, command, args);
  }
  // A new node of `kind`: its rid.
  json make(std::string_view kind, json options = json::object()) {
    // `new` answers an object with the rid, or an error string through run(). The string is passed
    // on as it is, so a failed make shows its reason in the assertion that uses it.
    const json made = (*this)("new", {{"kind", kind}, {"options", options}});
    return made.is_object() ? made["rid"] : made;
  }
};

// The ids of a menu's items, in order.
json ids(MenuFixture& menu, const json& rid) {
  // Starts as an empty array because a default json is null, and a menu without items would then
  // not compare equal to [].
  json out = json::array();
  for (const auto& item : menu("items", {{"rid", rid}})) out.push_back(item["id"]);
  return out;
}

TEST(PluginCommandsMenu, BuildsItemTreesAndKeepsEachKindsState) {
  MenuFixture menu;
  const json open = menu.make("MenuItem", {{"id", "open"}, {"text", "Open"}});
  const json grid = menu.make("Check", {{"id", "grid"}, {"text", "Grid"}, {"checked", true}});
  // Made without an id, so its rid written as text serves as one. The expected lists below
  // therefore use std::to_string of the rid.
  const json line = menu.make("Separator");
  const json quit =
      menu.make("MenuItem", {{"id", "quit"}, {"text", "Quit"}, {"accelerator", "CmdOrCtrl+Q"}});
  const json view = menu.make("Submenu", {{"id", "view"}, {"text", "View"}, {"items", {grid}}});
  const json root = menu.make("Menu", {{"items", {open, quit}}});
  ASSERT_TRUE(root.is_number()) << root;
  EXPECT_EQ(ids(menu, root), json({"open", "quit"}));

  // Both items go in at position 1 in the order given, which pushes quit from 1 to 3. This is also
  // the first of the eight changes counted below: four edits of the tree and four setters.
  // Building with `new` and reading are not counted.
  EXPECT_EQ(menu("insert", {{"rid", root}, {"items", {view, line}}, {"position", 1}}), nullptr);
  EXPECT_EQ(ids(menu, root), json({"open", "view", std::to_string(line.get<int>()), "quit"}));
  // Taking an item out of a menu does not close its rid, so the same separator can be prepended on
  // the next line. `remove` answers null, while `remove_at` describes the item it took, as the
  // caller only knew its position.
  EXPECT_EQ(menu("remove", {{"rid", root}, {"item", line}}), nullptr);
  EXPECT_EQ(menu("prepend", {{"rid", root}, {"items", {line}}}), nullptr);
  EXPECT_EQ(menu("remove_at", {{"rid", root}, {"position", 0}}),
            (json{{"rid", line}, {"id", std::to_string(line.get<int>())}, {"kind", "Separator"}}));
  EXPECT_EQ(ids(menu, root), json({"open", "view", "quit"}));
  // Found below a submenu too.
  EXPECT_EQ(menu("get", {{"rid", root}, {"id", "grid"}}),
            (json{{"rid", grid}, {"id", "grid"}, {"kind", "Check"}}));
  // An id that is not in the tree is answered with null and is not an error.
  EXPECT_EQ(menu("get", {{"rid", root}, {"id", "none"}}), nullptr);

  EXPECT_EQ(menu("is_checked", {{"rid", grid}}), true);
  EXPECT_EQ(menu("set_checked", {{"rid", grid}, {"checked", false}}), nullptr);
  EXPECT_EQ(menu("is_checked", {{"rid", grid}}), false);
  EXPECT_EQ(menu("set_text", {{"rid", view}, {"text", "Show"}}), nullptr);
  EXPECT_EQ(menu("text", {{"rid", view}}), "Show");
  EXPECT_EQ(menu("set_enabled", {{"rid", open}, {"enabled", false}}), nullptr);
  EXPECT_EQ(menu("is_enabled", {{"rid", open}}), false);
  // `open` was made without an accelerator, and setting null still counts as a change.
  EXPECT_EQ(menu("set_accelerator", {{"rid", open}, {"accelerator", nullptr}}), nullptr);
  // Trays showing these menus are told of each change.
  EXPECT_EQ(menu.changes, 8);
  // Accepted and answered with null here, unlike set_as_app_menu, which the next test expects to
  // be refused.
  EXPECT_EQ(menu("set_as_help_menu_for_nsapp", {{"rid", view}}), nullptr);

  const json defaults = menu("create_default", json::object());
  json texts = json::array();
  for (const auto& sub : menu("items", {{"rid", defaults["rid"]}}))
    texts.push_back(menu("text", {{"rid", sub["rid"]}}));
  EXPECT_EQ(texts, json({"Edit", "Window"}));
}

TEST(PluginCommandsMenu, RefusesWhatATreeCannotHoldWithTheReason) {
  MenuFixture menu;
  const json item = menu.make("MenuItem", {{"text", "A"}});
  const json outer = menu.make("Submenu", {{"text", "Outer"}});
  const json inner = menu.make("Submenu", {{"text", "Inner"}, {"items", {item}}});
  const json root = menu.make("Menu", {{"items", {outer}}});
  // The tree is now root > outer > inner > item. Putting outer into inner would close a loop
  // through two levels, so the check has to look below the direct children.
  ASSERT_EQ(menu("append", {{"rid", outer}, {"items", {inner}}}), nullptr);
  // Images and menus share one table, so a menu command can be handed a live rid of the wrong
  // kind.
  const json image = menu.table.add(std::make_shared<Image>(1, 1, std::vector<std::uint8_t>(4)));
  // Closing drops the page's rid but not the item inside `inner`. The `items` case on this rid
  // must fail, while `inner` must still count one item.
  ASSERT_TRUE(menu.table.close(item.get<Rid>()));
  const std::string sub = "submenu " + std::to_string(outer.get<int>());
  struct Case {
    std::string_view command;
    json args;
    std::string error;
  };
  // The cases run in turn on the same tree, so a refused command must leave it untouched. Had the
  // first append put outer into inner, the later remove_at would report 2 items instead of 1. With
  // one item, 0 is the only position that can be removed.
  const std::vector<Case> refused = {
      {"append", {{"rid", inner}, {"items", {outer}}}, sub + " cannot go inside itself"},
      {"append", {{"rid", outer}, {"items", {outer}}}, sub + " cannot go inside itself"},
      {"append",
       {{"rid", outer}, {"items", {root}}},
       "menu " + root.dump() + " cannot go inside another menu; make it a submenu"},
      {"append",
       {{"rid", image}, {"items", json::array()}},
       "resource " + image.dump() + " is a image, not a menu or menu item"},
      {"insert",
       {{"rid", root}, {"items", {inner}}, {"position", 2}},
       "position 2 is outside menu " + root.dump() + ", which holds 1 items"},
      {"remove_at",
       {{"rid", inner}, {"position", 1}},
       "position 1 is outside submenu " + inner.dump() + ", which holds 1 items"},
      {"is_checked", {{"rid", outer}}, sub + " has no check mark"},
      {"text", {{"rid", root}}, "menu " + root.dump() + " has no text"},
      {"items",
       {{"rid", item}},
       "resource " + item.dump() + " does not exist: it was closed or never made"},
      {"new",
       {{"kind", "Radio"}},
       "invalid args `kind` for command `plugin:x|new`: expected one of Menu, Submenu, MenuItem, "
       "Check, Icon, Separator"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+"}}}},
       "\"Ctrl+\" is not an accelerator such as \"CmdOrCtrl+S\""},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"items", {inner}}}}},
       "only a Menu or Submenu holds items"},
      {"popup", {{"rid", root}}, "the window is not shown, so no menu can pop up over it"},
      {"set_as_app_menu",
       {{"rid", root}},
       "There is no application-wide menu bar on Linux; show the menu with popup"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(menu(c.command, c.args), "error: " + c.error) << c.command << " " << c.args;
  // The item closed to the page still shows in the menu that holds it.
  EXPECT_EQ(menu("items", {{"rid", inner}}).size(), 1u);
}

TEST(PluginCommandsMenu, ReadsAcceleratorsAsThePageWritesThem) {
  // True only when both texts parse to the same key and the same modifiers. A text that does not
  // parse makes it false.
  const auto same = [](std::string_view a, std::string_view b) {
    const auto x = parse_accelerator(a), y = parse_accelerator(b);
    return x && y && x->key == y->key && x->modifiers == y->modifiers;
  };
  // Names and letter case the page may use for one key and its modifiers.
  EXPECT_TRUE(same("CmdOrCtrl+Shift+S", "control+SHIFT+s"));
  EXPECT_TRUE(same("CommandOrControl+Alt+F4", "Ctrl+Option+F4"));
  // "+" separates the parts, so the plus key has to be written as a word.
  EXPECT_TRUE(same("Ctrl+Plus", "ctrl+plus"));
  EXPECT_TRUE(same("Enter", "Return"));
  EXPECT_TRUE(same("Super+Esc", "Cmd+Escape"));
  for (const auto& [a, b] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"Ctrl+S", "Alt+S"}, {"Ctrl+S", "Shift+S"}, {"Ctrl+S", "Ctrl+T"}, {"Ctrl+S", "S"}})
    EXPECT_FALSE(same(a, b)) << a << " " << b;
  // In turn: no key after the separator, nothing before it, an unknown modifier, an unknown key
  // and an empty text.
  for (const std::string_view text : {"Ctrl+", "+S", "Hyper+K", "Ctrl+NoSuchKey", ""})
    EXPECT_FALSE(parse_accelerator(text)) << text;
}

}  // namespace
}  // namespace varnica::shell::commands
