/*
 * Tests the metadata extraction task against real PNG and JPEG files and real databases. Most
 * tests write a picture with a text chunk, import it into a watched folder, run the task and read
 * the image row back from that folder's own database. The folder's format setting and node id
 * lists steer which parser fills the row. Other cases cover a payload without a folder, a refused
 * write, and the extra steps that complete an import.
 */
#include "services/task_queue/metadata_task.hpp"

#include "services/events.hpp"
#include "services/images/lookup.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/image_import.hpp"
#include "services/task_queue/library_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnica::services::task_queue {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Prompt, negative prompt and settings in the a1111 text layout. Size says 64x48 while the written
// pictures are 30 high, so the file's real dimensions can't be mistaken for it.
constexpr const char* kParameters =
    "a cat on a mat\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7.5, Seed: 42, Size: 64x48, "
    "Model: sd15";
// Nodes 6 and 7 have the same class, so nothing but the configured node ids tells the prompt from
// the negative prompt. Node 3 carries the sampler settings.
constexpr const char* kGraph =
    R"({"3":{"class_type":"KSampler","inputs":{"seed":5,"steps":30,"cfg":6.5,"sampler_name":"euler"}},)"
    R"("6":{"class_type":"CLIPTextEncode","inputs":{"text":"a dog"}},)"
    R"("7":{"class_type":"CLIPTextEncode","inputs":{"text":"ugly"}}})";

class MetadataTaskTest : public ::testing::Test {
 protected:
  // A PNG with one tEXt chunk, imported into the directory; the image id.
  std::int64_t import_png(const std::string& name, const std::string& keyword, const std::string& text) {
    const fs::path file = folder / name;
    // The width depends on the name: "a.png" has 5 characters and gives 45, "comfy.png" has 9 and
    // gives 49.
    test::write_photo_like_image(file, 40 + static_cast<int>(name.size()), 30);
    // A tEXt chunk is keyword, NUL, text. The NUL is appended as a single char, because inside a C
    // string literal it would end the string. The chunk has to be in place before the import reads
    // the file.
    test::write_file(file, test::with_png_chunks(test::read_file(file),
                                                 {test::png_chunk("tEXt", keyword + '\0' + text)}));
    auto outcome = importer::import_file(channels.library, *f.primary, file.string(), directory, true);
    EXPECT_TRUE(outcome && outcome->image_id) << (outcome ? "" : outcome.error().text());
    return outcome && outcome->image_id ? *outcome->image_id : 0;
  }
  // Every call overwrites all three settings, so a node list left out does not carry over from an
  // earlier call. The assertion inside ends just this helper; the calling test continues.
  void set_directory(const std::string& format, const std::optional<std::string>& prompt_nodes = {},
                     const std::optional<std::string>& negative_nodes = {}) {
    ASSERT_TRUE(f.main_connection()->execute(
        "UPDATE watch_directories SET metadata_format = ?1, comfyui_prompt_node_ids = ?2, "
        "comfyui_negative_node_ids = ?3 WHERE id = ?4",
        format, prompt_nodes, negative_nodes, directory));
  }
  // Reads the folder's own database, not the main one, and gives "" for a NULL, a missing row or a
  // failed query.
  std::string column(std::int64_t image, const std::string& name) {
    auto pool = f.primary->directory_dbs.create_directory_pool(directory);
    auto value = (*(*pool)->get())->query_value<std::string>("SELECT " + name + " FROM images WHERE id = ?1", image);
    return value && *value ? **value : "";
  }
  AppResult<void> run(std::int64_t image, bool complete_import = false) {
    // The payload has no image_path, so the task must find the file from the image and folder ids.
    return run_extract_metadata_task(*f.primary, {{"image_id", image}, {"directory_id", directory},
                                                  {"complete_import", complete_import}});
  }

  test::LibraryFixture f;
  test::TempDir folder_dir;
  fs::path folder = folder_dir.path();
  EventChannels channels;
  // Members are initialized in declaration order, and this one uses both f and folder, so it must
  // stay below them.
  std::int64_t directory = f.add_directory(folder.string());
};

TEST(NodeIdList, ReadsJsonArraysAndCommaLists) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> ids;
  };
  // Blank text gives no ids, and empty entries are dropped in both forms. [6, 7] is valid JSON but
  // holds numbers rather than strings, so it is split at the comma into "[6" and "7]". The
  // unclosed array has no comma and stays one id.
  const std::vector<Case> cases = {
      {std::nullopt, {}},          {"  ", {}},
      {"6, 7 ,,8", {"6", "7", "8"}}, {R"( ["6", "", "7"] )", {"6", "7"}},
      {"[6, 7]", {"[6", "7]"}},    {"[\"6\"", {"[\"6\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_id_list(c.text), c.ids) << c.text.value_or("(null)");
}

TEST_F(MetadataTaskTest, A1111ParametersFillEveryField) {
  test::LogCapture log;
  const auto image = import_png("a.png", "parameters", kParameters);
  ASSERT_TRUE(run(image));
  EXPECT_EQ(column(image, "prompt"), "a cat on a mat");
  EXPECT_EQ(column(image, "negative_prompt"), "blurry");
  EXPECT_EQ(column(image, "model_name"), "sd15");
  EXPECT_EQ(column(image, "sampler"), "Euler a");
  EXPECT_EQ(column(image, "seed"), "42");
  EXPECT_EQ(column(image, "steps"), "20");
  EXPECT_EQ(column(image, "cfg_scale"), "7.5");
  EXPECT_TRUE(log.contains("[TaskQueue] Metadata extracted for image #" + std::to_string(image) + " (format: a1111)"));
}

TEST_F(MetadataTaskTest, TheDirectoryFormatChoosesTheParser) {
  test::LogCapture log;
  const auto a1111 = import_png("a.png", "parameters", kParameters);
  const auto comfy = import_png("comfy.png", "prompt", kGraph);

  // This goes first, while no parser has filled the row yet; after the auto run at the end the
  // prompt would already be there.
  set_directory("none");
  ASSERT_TRUE(run(a1111));
  EXPECT_EQ(column(a1111, "prompt"), "");

  set_directory("comfyui");  // no node ids: nothing maps to the prompts
  ASSERT_TRUE(run(comfy));
  EXPECT_EQ(column(comfy, "prompt"), "");
  EXPECT_TRUE(log.contains("[TaskQueue] Metadata config mismatch for image #" + std::to_string(comfy) +
                           ": ComfyUI metadata found but no node mapping configured"));

  // One list is a JSON array and the other plain text, so both notations pass through the task:
  // node 6 gives "a dog", node 7 gives "ugly".
  set_directory("comfyui", "[\"6\"]", "7");
  ASSERT_TRUE(run(comfy));
  EXPECT_EQ(column(comfy, "prompt"), "a dog");
  EXPECT_EQ(column(comfy, "negative_prompt"), "ugly");
  EXPECT_EQ(column(comfy, "seed"), "5");
  EXPECT_EQ(column(comfy, "steps"), "30");
  EXPECT_EQ(column(comfy, "cfg_scale"), "6.5");
  EXPECT_EQ(column(comfy, "sampler"), "euler");

  set_directory("auto", "9");  // configured nodes that yield nothing
  ASSERT_TRUE(run(a1111));
  // The prompt was still empty after the "none" run, so this text comes from the auto run, which
  // got past the useless node setting to the parameters chunk.
  EXPECT_EQ(column(a1111, "prompt"), "a cat on a mat");
}

TEST_F(MetadataTaskTest, FilesWithoutMetadataOrMissingSucceedUntouched) {
  const fs::path jpeg = folder / "photo.jpg";
  test::write_photo_like_image(jpeg, 30, 20);
  auto imported = importer::import_file(channels.library, *f.primary, jpeg.string(), directory, true);
  ASSERT_TRUE(imported && imported->image_id);
  EXPECT_TRUE(run(*imported->image_id));
  EXPECT_EQ(column(*imported->image_id, "prompt"), "");
  // A file that is gone from disk also counts as success, not as a failed task.
  EXPECT_TRUE(run_extract_metadata_task(*f.primary, {{"image_id", 1}, {"image_path", (folder / "gone.png").string()}}));
}

TEST_F(MetadataTaskTest, WithoutDirectoryTheMainDatabaseRowIsWritten) {
  const fs::path file = folder / "main.png";
  test::write_photo_like_image(file, 30, 30);
  test::write_file(file, test::with_png_chunks(test::read_file(file),
                                               {test::png_chunk("tEXt", std::string("parameters") + '\0' + kParameters)}));
  auto conn = f.main_connection();
  // Importing would put the row in the folder's database, so it is inserted by hand into the main
  // one. With no directory_id in the payload, that is the row the task updates.
  ASSERT_TRUE(conn->execute("INSERT INTO images (filename, file_hash) VALUES ('main.png', 'abcdef0123456789')"));
  const auto image = conn->last_insert_rowid();
  ASSERT_TRUE(run_extract_metadata_task(*f.primary, {{"image_id", image}, {"image_path", file.string()}}));
  EXPECT_EQ(*conn->query_value<std::string>("SELECT prompt FROM images WHERE id = ?1", image), "a cat on a mat");
}

TEST_F(MetadataTaskTest, AFailedWriteFailsTheTaskSoItIsRetried) {
  const auto image = import_png("a.png", "parameters", kParameters);
  auto pool = f.primary->directory_dbs.create_directory_pool(directory);
  // The trigger aborts every UPDATE on images but leaves reads alone, so the task gets as far as
  // its write. It is created after the import so that it meets the task's write alone.
  ASSERT_TRUE((*(*pool)->get())->exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON images BEGIN SELECT RAISE(ABORT, 'read only'); END"));
  test::LogCapture log;
  auto result = run(image);
  ASSERT_FALSE(result);
  // The returned error has an "Internal error: " prefix that the log line below lacks.
  EXPECT_EQ(result.error().text(), "Internal error: Database update failed: read only");
  EXPECT_TRUE(log.contains("[TaskQueue] Metadata extraction error for image #" + std::to_string(image) +
                           ": Database update failed: read only"));
}

TEST_F(MetadataTaskTest, CompletingTheImportStoresTheWholeFileHashAndItsThumbnail) {
  const auto image = import_png("a.png", "parameters", kParameters);
  // Must be read before the run, which replaces the stored hash.
  const std::string sampled = column(image, "file_hash");
  ASSERT_TRUE(run(image, /*complete_import=*/true));
  const std::string whole = *importer::hash_whole_file(folder / "a.png");
  EXPECT_EQ(column(image, "file_hash"), whole);
  EXPECT_NE(whole, sampled);
  EXPECT_EQ(column(image, "width"), "45");  // 40 + the name's length
  // The thumbnail is named after the new whole-file hash, not the one stored at import.
  EXPECT_TRUE(fs::exists(f.primary->thumbnails_dir() / (whole + ".webp")));
  EXPECT_EQ(column(image, "prompt"), "a cat on a mat");
  EXPECT_EQ(images::existing_file_path(*f.primary, directory, image), (folder / "a.png").string());
  EXPECT_EQ(images::existing_file_path(*f.primary, directory, image + 100), std::nullopt);
  // An empty path changes nothing and opens no database.
  EXPECT_TRUE(complete_image_import("", *f.primary, image, directory));
}

}  // namespace
}  // namespace varnica::services::task_queue
