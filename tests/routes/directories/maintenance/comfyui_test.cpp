/*
 * Tests how ComfyUI nodes are read from the PNG files of a folder and how the folder's node id
 * settings are stored. write_png makes sample files with a chosen prompt, a MaintenanceFixture
 * registers their folder, and requests to the running server return the nodes or save the
 * settings. Two helpers, parse_node_id_list and preview_text, are also called directly for their
 * edge cases. Folder ids in the targets follow the order of the add_directory calls in each test.
 */
#include "services/directories/maintenance/comfyui.hpp"

#include "fixture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::services::directories::maintenance {
namespace {

namespace fs = std::filesystem;

// A PNG file whose "prompt" text entry is `prompt` (none when empty).
void write_png(const fs::path& file, const std::string& prompt) {
  // Built on the first call and reused after that. The bytes are read into memory before the
  // temporary folder goes away at the end of the lambda.
  static const std::string plain = [] {
    test::TempDir tmp;
    test::write_solid_image(tmp / "p.png", 2, 2, {10, 20, 30});
    return test::read_file(tmp / "p.png");
  }();
  // add_directory only writes database rows, so the folder on disk comes from here.
  fs::create_directories(file.parent_path());
  if (prompt.empty()) {
    test::write_file(file, plain);
  } else {
    // A tEXt chunk holds a keyword, a zero byte and the text. The zero is added as a single char
    // because a C string literal would end at it.
    test::write_file(file,
                     test::with_png_chunks(
                         plain, {test::png_chunk("tEXt", std::string("prompt") + '\0' + prompt)}));
  }
}

// Each node covers one rule. Node 10 has a link instead of a string in "text", so clip_l is taken;
// node 9 has a blank "text" and no class_type, so "string" and "Unknown" are used; node 2 has no
// inputs at all.
TEST(ComfyUiNodes, ListsTheNodesOfSampleFiles) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "comfy";
  // Not recursive at first, so sub/deep.png stays out of the first answer.
  const auto dir = f.add_directory(root, /*recursive=*/false);
  // One byte over the 200 a preview keeps.
  const std::string long_text(201, 'x');
  // The upper-case extension is deliberate: such a file must count as a sample too.
  write_png(root / "A.PNG",
            nlohmann::json{
                {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 5}}}}},
                {"10",
                 {{"class_type", "CLIPTextEncode"},
                  {"inputs", {{"text", nlohmann::json::array({"4", 0})}, {"clip_l", "a cat"}}}}},
                {"9", {{"inputs", {{"text", "   "}, {"string", " dog "}}}}},
                {"2", {{"class_type", "Loader"}}},
                {"7", {{"class_type", "Long"}, {"inputs", {{"prompt", long_text}}}}}}
                .dump());
  fs::create_directories(root / "x.png");  // a folder is no sample
  fs::create_directories(root / "sub");
  write_png(root / "sub" / "deep.png", R"({"99":{"class_type":"Deep"}})");

  // Written directly to the column to test the reading side: blanks are trimmed, empty entries
  // dropped, and the repeated 6 is kept.
  f.main_db()->execute(
      "UPDATE watch_directories SET comfyui_prompt_node_ids = ' 6, ,12,6' WHERE id = ?1", dir);
  auto r = f.server.client().get("/api/directories/1/comfyui-nodes?library_id=primary");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = r.json();
  EXPECT_EQ(body["samples_scanned"], 1);
  // The dump is compared as text, which works because nlohmann::json writes object keys in sorted
  // order. The unset negative list reads as an empty array.
  EXPECT_EQ(body["current_config"].dump(),
            R"({"comfyui_negative_node_ids":[],"comfyui_prompt_node_ids":["6","12","6"]})");
  std::vector<std::string> order;
  for (const auto& node : body["nodes"]) order.push_back(node["node_id"]);
  // Nodes with text come first, then those without. Within each group ids sort as strings, so "10"
  // precedes "7".
  EXPECT_EQ(order, (std::vector<std::string>{"10", "7", "9", "2", "3"}));
  EXPECT_EQ(
      body["nodes"][0].dump(),
      R"({"field":"clip_l","has_text":true,"node_id":"10","node_type":"CLIPTextEncode","sample_text":"a cat"})");
  EXPECT_EQ(body["nodes"][1]["sample_text"], std::string(200, 'x') + "...");
  EXPECT_EQ(body["nodes"][2]["field"], "string");
  EXPECT_EQ(body["nodes"][2]["sample_text"], "dog");
  EXPECT_EQ(body["nodes"][2]["node_type"], "Unknown");
  EXPECT_EQ(
      body["nodes"][3].dump(),
      R"({"field":null,"has_text":false,"node_id":"2","node_type":"Loader","sample_text":null})");

  // Recursive: the sub-folder's file is a sample too.
  f.main_db()->execute("UPDATE watch_directories SET recursive = 1 WHERE id = ?1", dir);
  r = f.server.client().get("/api/directories/1/comfyui-nodes");
  EXPECT_EQ(r.json()["samples_scanned"], 2);
  // The five nodes from before plus node "99" of the deeper file.
  EXPECT_EQ(r.json()["nodes"].size(), 6u);
}

// Of the twelve files, four have no prompt, four have text that is not JSON, and four (2, 5, 8 and
// 11) describe node "3".
TEST(ComfyUiNodes, SamplingLimitsAndRefusals) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "many";
  f.add_directory(root);
  for (int i = 0; i < 12; ++i) {
    const std::string prompt = i % 3 == 0 ? ""
                               : i % 3 == 1
                                   ? "not json"
                                   : R"({"3":{"class_type":"K)" + std::to_string(i) + R"("}})";
    write_png(root / ("p" + std::to_string(i) + ".png"), prompt);
  }
  auto r = f.server.client().get("/api/directories/1/comfyui-nodes");
  ASSERT_EQ(r.status, 200) << r.body;
  // Five is more than the four files with a usable prompt, so the count includes samples that
  // yielded no node.
  EXPECT_EQ(r.json()["samples_scanned"], 5);
  // Which five files are picked is left open, and they may all lack a usable prompt, so an empty
  // list is accepted.
  EXPECT_LE(r.json()["nodes"].size(), 1u);  // node "3" once, from the first sample met

  // This row has no folder on disk, which gives a different message from id 3 below, which has no
  // row.
  f.add_directory(f.tree / "removed");
  EXPECT_EQ(f.server.client().get("/api/directories/2/comfyui-nodes").body,
            R"({"detail":"Directory path does not exist"})");
  EXPECT_EQ(f.server.client().get("/api/directories/3/comfyui-nodes").body,
            R"({"detail":"Directory not found"})");
  EXPECT_EQ(f.server.client().get("/api/directories/x/comfyui-nodes").status, 400);
}

TEST(ComfyUiNodes, NodeIdListsAndPreviews) {
  EXPECT_EQ(parse_node_id_list(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(parse_node_id_list("  "), std::vector<std::string>{});
  // The no-break space U+00A0 and the ideographic space U+3000 are trimmed like ordinary blanks,
  // and the empty entry after the last comma is dropped.
  EXPECT_EQ(parse_node_id_list("\u00a06\u3000,12 ,"), (std::vector<std::string>{"6", "12"}));
  // A cut inside a two-byte character goes before it.
  const std::string text = std::string(199, 'a') + "é";
  // The text is 201 bytes long and a cut at 200 would split the é, so only the 199 letters before
  // it remain.
  EXPECT_EQ(preview_text(text), std::string(199, 'a') + "...");
  const std::string exact = std::string(198, 'a') + "é";  // 200 bytes stay whole
  EXPECT_EQ(preview_text(exact), exact);
}

// The cases run in order against one folder row, and the columns read at the end show what the
// successful ones left behind. An answer echoes the members given in that request, with null for
// the others, not the stored values.
TEST(ComfyUiConfig, StoresTheGivenMembers) {
  test::MaintenanceFixture f;
  f.add_directory(f.tree / "d");
  auto client = f.server.client();
  const std::string invalid =
      "Invalid metadata_format 'COMFYUI'. Must be one of: auto, a1111, comfyui, none";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;  // the whole body, or for a 422 its start
  };
  // An id list may be a string, stored as given, or an array of strings, joined by commas. A body
  // that is itself an array is read by position: prompt ids, negative ids, format. The statuses
  // also fix the order of checks: an empty update gives 400 even for missing folder 9, and a bad
  // format wins over an unknown library.
  const Case cases[] = {
      {"/api/directories/1/comfyui-config", R"({"metadata_format":"comfyui"})", 200,
       R"({"comfyui_negative_node_ids":null,"comfyui_prompt_node_ids":null,"id":1,"metadata_format":"comfyui","updated":true})"},
      {"/api/directories/1/comfyui-config", R"({"comfyui_prompt_node_ids":" 6 ,12"})", 200,
       R"({"comfyui_negative_node_ids":null,"comfyui_prompt_node_ids":" 6 ,12","id":1,"metadata_format":null,"updated":true})"},
      {"/api/directories/1/comfyui-config", R"({"comfyui_negative_node_ids":["7","8"]})", 200,
       R"({"comfyui_negative_node_ids":"7,8","comfyui_prompt_node_ids":null,"id":1,"metadata_format":null,"updated":true})"},
      {"/api/directories/1/comfyui-config", R"([null, "", "a1111"])", 200,
       R"({"comfyui_negative_node_ids":"","comfyui_prompt_node_ids":null,"id":1,"metadata_format":"a1111","updated":true})"},
      {"/api/directories/9/comfyui-config", R"({"comfyui_prompt_node_ids":null})", 400,
       R"({"detail":"No fields to update"})"},
      {"/api/directories/1/comfyui-config?library_id=nope", R"({"metadata_format":"COMFYUI"})", 400,
       nlohmann::json{{"detail", invalid}}.dump()},
      {"/api/directories/9/comfyui-config", R"({"metadata_format":"none"})", 404,
       R"({"detail":"Directory not found"})"},
      {"/api/directories/1/comfyui-config", R"({"comfyui_prompt_node_ids":[6]})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {"/api/directories/1/comfyui-config", R"({"metadata_format":["auto"]})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {"/api/directories/1/comfyui-config", R"(["a","b"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length"},
      {"/api/directories/1/comfyui-config", R"("auto")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
  };
  for (const auto& c : cases) {
    auto r = client.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 422) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the parser's message is left open.
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  auto stored = f.main_db()->prepare(
      "SELECT comfyui_prompt_node_ids, comfyui_negative_node_ids, metadata_format "
      "FROM watch_directories WHERE id = 1");
  ASSERT_TRUE(*stored->step());
  // Still the text from the second case: the null in the later array body counts as not given and
  // leaves the column alone, while the empty string beside it replaced "7,8".
  EXPECT_EQ(stored->get_text(0), " 6 ,12");
  EXPECT_EQ(stored->get_text(1), "");
  EXPECT_EQ(stored->get_text(2), "a1111");
}

}  // namespace
}  // namespace varnica::services::directories::maintenance
