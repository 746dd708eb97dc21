// Uploading a file as a multipart form through the real server: it lands in the watched folder
// of its library and is imported from there, a second upload of the same bytes is a
// duplicate, a large file streams through under the upload's own limit, and malformed or
// oversized forms are refused with nothing left in the staging folder.
#include "routes/images/upload.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/images/upload.hpp"
#include "support/fault_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/scoped_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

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
    ASSERT_TRUE(library().directory_dbs.create_directory_pool(4));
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
  EXPECT_EQ(upload(form({{"directory_id", std::nullopt, "abc"}, {"file", "again.png", png_}}))
                .json()["directory_id"],
            4);
}

TEST_F(Upload, RefusesWhatIsNoCompleteForm) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {form({{"directory_id", std::nullopt, "4"}}), "Missing file field"},
      {form({{"directory_id", std::nullopt, "9"}, {"file", "a.png", png_}}),
       "Directory 9 does not exist"},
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
      {form({{"file", "a.png", png_}, {"library_id", std::nullopt, "x"}}, false),
       "Failed to read library_id" + reader},
      {form({{"file", "a.png", png_}, {"note", std::nullopt, "x"}}, false),
       "Multipart error" + reader},
      {"--" + std::string(kBoundary) +
           "\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n--" +
           std::string(kBoundary) + "--\r\n",
       "Multipart error" + reader},
      // A part's head over 64 KiB, however the server's reads cut it.
      {"--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nX-Long: " +
           std::string(70'000, 'h') + "\r\n\r\n" + png_ + "\r\n--" + std::string(kBoundary) +
           "--\r\n",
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
  // The limit is the upload's own: a body that declares more than 1 GiB is refused before
  // any of it is read.
  const std::string declared = server_.client().raw(
      "POST /api/images/upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: multipart/form-data; "
      "boundary=" +
      std::string(kBoundary) + "\r\ncontent-length: 1073741825\r\n\r\n");
  EXPECT_TRUE(declared.starts_with("HTTP/1.1 413")) << declared;
  EXPECT_TRUE(declared.ends_with(R"j({"detail":"File too large (limit 1 GiB)"})j")) << declared;
}

// Only what the watcher would import from the folder is placed there and imported: other types,
// and content that is not of its extension's type, are refused naming the extension, and leave
// nothing in the folder or the staging folder. A real photo and a real video still go in, with
// the mode a file the user makes gets.
TEST_F(Upload, TakesOnlyPicturesAndVideosTheLibraryImports) {
  test::TempDir staging;
  test::ScopedEnv tmpdir{"TMPDIR", staging.path().string()};
  const std::string accepted =
      ": only pictures and videos the library imports can be uploaded (png, jpg, jpeg, gif, "
      "webp, bmp, tiff, tif, webm, mp4, mov, avi, mkv)";
  const std::string page = "<html><script>fetch('/api/users')</script></html>";
  struct Case {
    std::optional<std::string> filename;
    std::string content;
    std::string detail;
  };
  const Case cases[] = {
      {"evil.html", page, "Unsupported file type '.html'" + accepted},
      {"evil.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)",
       "Unsupported file type '.svg'" + accepted},
      {"feed.XML", "<?xml version=\"1.0\"?><a/>", "Unsupported file type '.xml'" + accepted},
      {"script.txt", "#!/bin/sh\nrm -rf ~\n", "Unsupported file type '.txt'" + accepted},
      {"README", "text", "Unsupported file type without an extension" + accepted},
      {std::nullopt, png_, "Unsupported file type '.bin'" + accepted},
      {"evil.png", page, "The file's content does not match its type '.png'" + accepted},
      {"photo.jpg", png_, "The file's content does not match its type '.jpg'" + accepted},
      {"clip.mp4", page, "The file's content does not match its type '.mp4'" + accepted},
      // A name with a NUL byte is not kept; its type still decides.
      {std::string("evil\0.png", 9), page,
       "The file's content does not match its type '.png'" + accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.value_or("no name"));
    auto answer = upload(form({{"file", c.filename, c.content}}));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail(answer), c.detail);
  }
  EXPECT_TRUE(fs::is_empty(media_ / "w"));
  EXPECT_TRUE(fs::is_empty(staging.path()));
  EXPECT_EQ(dir_text(4, "SELECT COUNT(*) FROM images"), "0");

  const mode_t before = ::umask(027);
  test::write_photo_like_image(media_ / "photo.jpg", 64, 48);
  auto photo = upload(form({{"file", "photo.jpg", test::read_file(media_ / "photo.jpg")}}));
  auto clip = upload(
      form({{"file", "clip.webm", test::read_file(test::media_clip(test::Clip::Vp9NoAudio))}}));
  ::umask(before);
  EXPECT_EQ(photo.json()["status"], "imported") << photo.body;
  EXPECT_EQ(clip.json()["status"], "imported") << clip.body;
  auto unnamed = upload(form({{"file", std::string("shot\0.png", 9), png_}}));
  EXPECT_EQ(unnamed.json()["status"], "imported") << unnamed.body;
  EXPECT_TRUE(fs::exists(media_ / "w" / "upload.png"));
  for (const char* name : {"photo.jpg", "clip.webm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((media_ / "w" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

// Into a folder that is the root of a drive: once the drive is pulled out, its mount point
// stays behind as an empty folder, and an upload is refused as the file route refuses,
// writing nothing there.
TEST_F(Upload, IntoAFolderOfAnUnpluggedDriveIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::TempDir drive;
  test::ScopedMount disk(drive.path(), test::tmpfs_of("4m"));
  test::write_file(drive / "kept.png", png_);
  main_sql("INSERT INTO watch_directories (id, path) VALUES (5, '" + drive.path().string() + "')");
  ASSERT_TRUE(library().directory_dbs.get_directory_pool(5));
  test::write_solid_image(media_ / "first.png", 12, 12, {1, 200, 3});
  auto first = upload(form({{"directory_id", std::nullopt, "5"},
                            {"file", "first.png", test::read_file(media_ / "first.png")}}));
  EXPECT_EQ(first.json()["status"], "imported") << first.body;
  EXPECT_EQ(main_text("SELECT mount_point FROM watch_directories WHERE id = 5"),
            drive.path().string());

  disk.unmount();
  auto refused = upload(form({{"directory_id", std::nullopt, "5"}, {"file", "second.png", png_}}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(detail(refused), "Drive is offline");
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

// A second mounted library watching its own folder 4: an upload that names it (a form part,
// else the query) lands in that folder and that library, and its tag task names it.
TEST_F(Upload, LandsInTheLibraryItNames) {
  test::TempDir second_root;
  auto second = db::create_library(second_root.path(), "Second");
  ASSERT_TRUE(second);
  const std::string uuid = server_.state().libraries.register_library(*second);
  fs::create_directories(media_ / "q");
  {
    auto main = (*second)->pool->get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec("INSERT INTO watch_directories (id, path) VALUES (4, '" +
                              (media_ / "q").string() + "')"));
  }
  ASSERT_TRUE((*second)->directory_dbs.create_directory_pool(4));
  const auto second_text = [&](const std::string& sql) {
    auto conn = *(*(*second)->directory_dbs.create_directory_pool(4))->get();
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : "";
  };

  auto by_form = upload(form({{"directory_id", std::nullopt, "4"},
                              {"file", "second.png", png_},
                              {"auto_tag", std::nullopt, "1"},
                              {"library_id", std::nullopt, uuid}}));
  ASSERT_EQ(by_form.status, 200) << by_form.body;
  EXPECT_EQ(by_form.json()["status"], "imported");
  EXPECT_EQ(test::read_file(media_ / "q" / "second.png"), png_);
  EXPECT_FALSE(fs::exists(media_ / "w" / "second.png"));
  EXPECT_EQ(second_text("SELECT original_path FROM image_files"),
            (media_ / "q" / "second.png").string());
  EXPECT_EQ(dir_text(4, "SELECT COUNT(*) FROM images"), "0");
  EXPECT_EQ(
      main_text("SELECT payload FROM task_queue WHERE task_type = 'tag'"),
      json({{"directory_id", 4}, {"image_id", by_form.json()["image_id"]}, {"library_id", uuid}})
          .dump());

  test::write_solid_image(media_ / "other.png", 12, 12, {200, 9, 9});
  auto by_query =
      server_.client().post("/api/images/upload?library_id=" + uuid,
                            form({{"directory_id", std::nullopt, "4"},
                                  {"file", "other.png", test::read_file(media_ / "other.png")}}),
                            "multipart/form-data; boundary=" + std::string(kBoundary));
  EXPECT_EQ(by_query.json()["status"], "imported") << by_query.body;
  EXPECT_TRUE(fs::exists(media_ / "q" / "other.png"));
  EXPECT_EQ(second_text("SELECT COUNT(*) FROM images"), "2");

  auto unknown = upload(form({{"file", "x.png", png_}, {"library_id", std::nullopt, "nope"}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "Library 'nope' not found or not mounted");
  EXPECT_FALSE(fs::exists(media_ / "w" / "x.png"));
}

// Uploads past the 2 MiB that other routes take, through a server whose upload limit is
// 12 MiB, with the temporary folder, where uploads are staged, a folder of the test's own.
class LargeUpload : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kLimit = 12 * 1024 * 1024;
  void SetUp() override {
    fs::create_directories(media_ / "w");
    auto main = server_.state().libraries.primary()->pool->get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec("INSERT INTO watch_directories (id, path) VALUES (4, '" +
                              (media_ / "w").string() + "')"));
    ASSERT_TRUE(server_.state().libraries.primary()->directory_dbs.create_directory_pool(4));
  }
  static test::AppTestServer::Options limited() {
    test::AppTestServer::Options options;
    options.configure = [](app::AppState& state) { state.upload_body_limit = kLimit; };
    return options;
  }
  std::size_t staged() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(staging_.path()))
      n += entry.path().filename().string().starts_with("varnica_upload_");
    return n;
  }

  test::TempDir media_;
  test::TempDir staging_;
  test::ScopedEnv tmpdir_{"TMPDIR", staging_.path().string()};
  test::AppTestServer server_{limited()};
};

TEST_F(LargeUpload, AnEightMegabytePhotoIsImported) {
  // An uncompressed PNG: 8 MB of pixels.
  test::write_solid_image((media_ / "photo.png[compression=0]").string(), 1640, 1640,
                          {90, 120, 150});
  const std::string photo = test::read_file(media_ / "photo.png");
  ASSERT_GT(photo.size(), 8'000'000u);
  auto r = server_.client().post("/api/images/upload", form({{"file", "photo.png", photo}}),
                                 "multipart/form-data; boundary=" + std::string(kBoundary));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "imported");
  EXPECT_EQ(test::read_file(media_ / "w" / "photo.png"), photo);
  EXPECT_EQ(staged(), 0u);
}

TEST_F(LargeUpload, ABodyOverTheLimitIsRefusedAndLeavesNothingStaged) {
  const std::string part_head =
      "--" + std::string(kBoundary) +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.png\"\r\n\r\n";
  const std::string body =
      part_head + std::string(kLimit, 'x') + "\r\n--" + std::string(kBoundary) + "--\r\n";
  // Declared up front, and sent in chunks, so only the reading tells, well into the file part.
  auto declared = server_.client().post("/api/images/upload", body,
                                        "multipart/form-data; boundary=" + std::string(kBoundary));
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, R"j({"detail":"File too large (limit 12 MiB)"})j");
  std::ostringstream chunked;
  chunked << "POST /api/images/upload HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
             "multipart/form-data; boundary="
          << kBoundary << "\r\ntransfer-encoding: chunked\r\n\r\n"
          << std::hex << body.size() << "\r\n"
          << body << "\r\n0\r\n\r\n";
  const std::string answer = server_.client().raw(chunked.str());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with(R"j({"detail":"File too large (limit 12 MiB)"})j"))
      << answer.substr(0, 200);
  EXPECT_EQ(staged(), 0u);
  EXPECT_TRUE(fs::is_empty(media_ / "w"));
}

TEST(UploadNames, StagingExtensions) {
  EXPECT_EQ(upload_extension("photo.PNG"), "PNG");
  EXPECT_EQ(upload_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(upload_extension("upload"), "bin");
  EXPECT_EQ(upload_extension(".hidden"), "bin");
  EXPECT_EQ(upload_extension("a.p-g"), "bin");
  EXPECT_EQ(upload_extension("dir.d/name"), "bin");
}

}  // namespace
}  // namespace varnica::routes::images
