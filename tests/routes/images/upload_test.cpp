// Uploading a file as a multipart form through the real server: it lands in the watched folder
// and is imported from there, a second upload of the same bytes is a duplicate, and malformed
// or oversized forms are refused.
#include "http/multipart.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "routes/images/upload.hpp"
#include "services/images/upload.hpp"
#include "support/image_fixture.hpp"

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::images::upload_extension;

constexpr std::string_view kBoundary = "XyZzy42";

std::string form(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts,
                 bool close = true) {
  std::string body;
  for (const auto& [name, filename, content] : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (filename) body += "; filename=\"" + *filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  if (close) body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

class Upload : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    fs::create_directories(media_ / "w");
    main_sql("INSERT INTO watch_directories (id, path) VALUES (4, '" + (media_ / "w").string() + "')");
    ASSERT_TRUE(library().directory_dbs.get_directory_pool(4));
    test::write_solid_image(media_ / "src.png", 12, 12, {9, 9, 9});
    png_ = test::read_file(media_ / "src.png");
  }
  test::HttpResponse upload(const std::string& body) {
    return server_.client().post("/api/images/upload", body,
                                 "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  std::string tag_tasks() { return main_text("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag'"); }

  test::TempDir media_;
  std::string png_;
};

TEST_F(Upload, ImportsIntoTheWatchedFolderThenFindsTheDuplicate) {
  auto first = upload(form({{"auto_tag", std::nullopt, "true"},
                            {"file", "ignored.png", "not this one"},
                            {"file", "../../pasted.png", png_}}));
  ASSERT_EQ(first.status, 200) << first.body;
  const json a = first.json();
  EXPECT_EQ(a["status"], "imported");
  EXPECT_EQ(a["directory_id"], 4);
  EXPECT_EQ(test::read_file(media_ / "w" / "pasted.png"), png_) << "the name's last component only";
  EXPECT_EQ(dir_text(4, "SELECT original_path FROM image_files"), (media_ / "w" / "pasted.png").string());
  EXPECT_EQ(tag_tasks(), "1");

  auto second = upload(form({{"directory_id", std::nullopt, "+4"}, {"file", "pasted.png", png_},
                             {"auto_tag", std::nullopt, "1"}}));
  const json b = second.json();
  EXPECT_EQ(b["status"], "duplicate") << second.body;
  EXPECT_EQ(b["image_id"], a["image_id"]);
  EXPECT_TRUE(fs::exists(media_ / "w" / "pasted_1.png")) << "nothing is replaced";
  EXPECT_EQ(test::read_file(media_ / "w" / "pasted.png"), png_);
  EXPECT_EQ(tag_tasks(), "1");

  // An unreadable id goes to the first directory, like none.
  EXPECT_EQ(upload(form({{"directory_id", std::nullopt, "abc"}, {"file", std::nullopt, "x"}})).json()["directory_id"], 4);
}

TEST_F(Upload, RefusesWhatIsNoCompleteForm) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {form({{"directory_id", std::nullopt, "4"}}), "Missing file field"},
      {form({{"directory_id", std::nullopt, "9"}, {"file", "a.png", "x"}}), "Directory 9 does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(upload(c.body)), c.detail);
  // A form that cannot be read whole is refused by the read that failed: a part's content
  // cut off, or the step to the next part (a part's headers, a part that is skipped).
  const std::string reader = ": Error parsing `multipart/form-data` request";
  const Case unreadable[] = {
      {form({{"file", "a.png", png_}}, false), "Failed to read file" + reader},
      {form({{"file", "a.png", png_}, {"directory_id", std::nullopt, "4"}}, false),
       "Failed to read directory_id" + reader},
      {form({{"file", "a.png", png_}, {"auto_tag", std::nullopt, "1"}}, false),
       "Failed to read auto_tag" + reader},
      {form({{"file", "a.png", png_}, {"note", std::nullopt, "x"}}, false), "Multipart error" + reader},
      {"--" + std::string(kBoundary) + "\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n--" +
           std::string(kBoundary) + "--\r\n",
       "Multipart error" + reader},
  };
  for (const auto& c : unreadable) {
    auto answer = upload(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail(answer), c.detail);
  }
  EXPECT_FALSE(fs::exists(media_ / "w" / "a.png"));
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "9.db"));

  auto json_body = server_.client().post("/api/images/upload", "{}");
  EXPECT_EQ(json_body.status, 400);
  EXPECT_EQ(json_body.body, "Invalid `boundary` for `multipart/form-data` request");
  EXPECT_EQ(upload(form({{"file", "big.png", std::string(2 * 1024 * 1024, 'x')}})).status, 413);
}

TEST(UploadNames, StagingExtensions) {
  EXPECT_EQ(upload_extension("photo.PNG"), "PNG");
  EXPECT_EQ(upload_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(upload_extension("upload"), "bin");
  EXPECT_EQ(upload_extension(".hidden"), "bin");
  EXPECT_EQ(upload_extension("a.p-g"), "bin");
  EXPECT_EQ(upload_extension("dir.d/name"), "bin");
  auto parts = http::parse_form_data(form({{"a", std::nullopt, "1\r\n2"}, {"b", "f \\\"q\\\".png", ""}}), kBoundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content, "1\r\n2");
  EXPECT_EQ((*parts)[1].filename, "f \"q\".png");
}

}  // namespace
}  // namespace varnica::routes::images
