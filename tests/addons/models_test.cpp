/*
 * Drives model downloads end to end: a FakeUpstream serves fixed bytes, a ModelDownloads writes
 * into a temporary data folder, and the tests compare progress, status JSON, files on disk and the
 * requests the server recorded. The pinned table is built from the server's base URL, so a test
 * creates the host first, then the table, then the downloads object. Download jobs run on threads
 * held by the fixture, and a test joins them before it reads the outcome of a transfer.
 */
#include "addons/models.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using test::FakeUpstream;
using Status = ModelDownloadStatus;

// The length is repeated as a literal content-length in the "cut body" case below.
const std::string kModelBytes(300'000, 'm');
const std::string kTagsBytes = "tag_id,name,category,count\n0,1girl,0,1\n";

std::string hex_sha256(const std::string& bytes) {
  return hex_encode(sha256(bytes));
}

// vit-v3 pinned to what the test's server holds under /r1/.
std::vector<ModelDefinition> pinned_table(const std::string& base) {
  // Starts from the regular table and changes row 0 only; the list test below fixes that vit-v3
  // comes first.
  auto models = model_table(base);
  auto& vit = models[0];
  vit.revision = "r1";
  // Size and digest come from the same constants the server sends, so a plain file_answer passes
  // both checks and a failure has to come from a changed answer.
  vit.files[0] = {base + "/r1/model.onnx", "model.onnx", kModelBytes.size(),
                  hex_sha256(kModelBytes)};
  vit.files[1] = {base + "/r1/selected_tags.csv", "selected_tags.csv", kTagsBytes.size(),
                  hex_sha256(kTagsBytes)};
  return models;
}

// Matches only the end of the target, so it serves both the pinned /r1/ paths and the longer
// resolve/main paths of an unpinned row.
std::string file_answer(const test::RecordedRequest& r) {
  if (r.target.ends_with("/model.onnx")) return FakeUpstream::response(200, kModelBytes);
  if (r.target.ends_with("/selected_tags.csv")) return FakeUpstream::response(200, kTagsBytes);
  return FakeUpstream::response(404, "");
}

// Download tasks on threads of their own, joined by the test.
struct Jobs {
  std::vector<std::thread> threads;
  // The spawner captures this, so it must not outlive the Jobs it came from. A job starts running
  // as soon as its thread is added.
  DownloadSpawner spawner() {
    return [this](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  }
  // Clearing matters twice: joining a thread again would throw, and tests read an empty vector as
  // "no job was started".
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Covers a test that leaves early through a failed ASSERT; destroying a thread that is still
  // joinable would end the whole process.
  ~Jobs() { join(); }
};

class ModelDownloadTest : public ::testing::Test {
 protected:
  std::shared_ptr<ModelDownloads> downloads(std::vector<ModelDefinition> models) {
    return std::make_shared<ModelDownloads>(ModelDownloadsOptions{data.path(), std::move(models)});
  }
  fs::path vit_dir() const { return data.path() / "models" / "tagger" / "vit-v3"; }

  // Declared before jobs, so it is destroyed after them: threads are joined while the folder they
  // write to still exists.
  test::TempDir data;
  Jobs jobs;
};

TEST_F(ModelDownloadTest, APinnedModelDownloadsIntoItsFolderAndIsThenOnDisk) {
  FakeUpstream host(file_answer);
  auto d = downloads(pinned_table(host.base_url()));
  const auto started = d->start_model_download("vit-v3", jobs.spawner());
  ASSERT_TRUE(started);
  // The answer is fixed as "downloading" although the job may already be running on its own thread
  // by now.
  EXPECT_EQ(*started, (nlohmann::json{{"model_name", "vit-v3"}, {"status", "downloading"}}));
  jobs.join();

  const auto status = d->model_progress("vit-v3");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "downloaded");
  EXPECT_EQ((*status)["progress"], 100.0);
  EXPECT_EQ((*status)["on_disk"], true);
  EXPECT_EQ((*status)["error"], nullptr);
  EXPECT_EQ((*status)["model_dir"], vit_dir().string());
  EXPECT_EQ((*status)["files"], (nlohmann::json{"model.onnx", "selected_tags.csv"}));
  std::ifstream model(vit_dir() / "model.onnx", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), kModelBytes);
  EXPECT_FALSE(fs::exists(vit_dir() / "model.onnx.part"));
  const auto progress = d->progress_of("vit-v3");
  // Byte counts belong to the file handled last and are not summed: after both files they read 39
  // of 39, not 300,039.
  EXPECT_EQ(progress->downloaded_bytes, kTagsBytes.size());
  EXPECT_EQ(progress->total_bytes, kTagsBytes.size());

  // Everything is there: nothing is fetched again.
  const auto again = d->start_model_download("vit-v3", jobs.spawner());
  EXPECT_EQ((*again)["status"], "downloaded");
  // join() emptied the vector, so finding it empty here proves the second start did not call the
  // spawner.
  EXPECT_TRUE(jobs.threads.empty());
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/r1/model.onnx");
  EXPECT_EQ(seen[1].target, "/r1/selected_tags.csv");
}

struct FailureCase {
  std::string name;
  std::function<std::string(const test::RecordedRequest&)> answer;
  // Compared as a prefix, because a message may end in text the case does not spell out, such as
  // the digest that was received. An empty prefix only demands some non-empty message.
  std::string error_prefix;
  bool model_kept;  // model.onnx completed before the failure stays
};

TEST_F(ModelDownloadTest, AFailedFileLeavesTheModelFailedWithNoPartFile) {
  const std::vector<FailureCase> cases = {
      {"bad digest",
       [](const test::RecordedRequest& r) {
         // Same length as the real model but other bytes, so the size check passes and the digest
         // alone can reject it.
         return r.target.ends_with("/model.onnx")
                    ? FakeUpstream::response(200, std::string(kModelBytes.size(), 'x'))
                    : file_answer(r);
       },
       "SHA-256 mismatch for model.onnx: expected " + hex_sha256(kModelBytes) + ", got ", false},
      {"wrong size",
       [](const test::RecordedRequest& r) {
         // Five bytes against the pinned 39: the message must report the sizes, not a digest
         // mismatch.
         return r.target.ends_with("/selected_tags.csv") ? FakeUpstream::response(200, "short")
                                                         : file_answer(r);
       },
       "Size mismatch for selected_tags.csv: expected " + std::to_string(kTagsBytes.size()) +
           " bytes, got 5",
       true},
      {"missing file",
       [](const test::RecordedRequest& r) {
         return r.target.ends_with("/selected_tags.csv") ? FakeUpstream::response(404, "gone")
                                                         : file_answer(r);
       },
       "HTTP 404 Not Found downloading selected_tags.csv", true},
      {"cut body",
       [](const test::RecordedRequest& r) {
         if (!r.target.ends_with("/model.onnx")) return file_answer(r);
         // Promises 300,000 bytes, sends 1,000 and closes. The transfer itself breaks, so the
         // error wording is left open.
         return "HTTP/1.1 200 OK\r\ncontent-length: 300000\r\nconnection: close\r\n\r\n" +
                kModelBytes.substr(0, 1000);
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's folder. A model.onnx kept by "missing file" would otherwise
    // still be there when "cut body" expects none.
    fs::remove_all(data.path() / "models");
    FakeUpstream host(c.answer);
    auto d = downloads(pinned_table(host.base_url()));
    ASSERT_TRUE(d->start_model_download("vit-v3", jobs.spawner()));
    jobs.join();
    const auto p = d->progress_of("vit-v3");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, Status::Failed);
    ASSERT_TRUE(p->error);
    EXPECT_FALSE(p->error->empty());
    EXPECT_EQ(p->error->substr(0, c.error_prefix.size()), c.error_prefix);
    EXPECT_EQ(fs::exists(vit_dir() / "model.onnx"), c.model_kept);
    // Holds for the failures on model.onnx too, where the server would have answered the tags
    // request correctly: the job stops at the first file that fails.
    EXPECT_FALSE(fs::exists(vit_dir() / "selected_tags.csv"));
    for (const char* part : {"model.onnx.part", "selected_tags.csv.part"}) {
      EXPECT_FALSE(fs::exists(vit_dir() / part)) << part;
    }
    EXPECT_EQ((*d->model_progress("vit-v3"))["status"], "failed");
  }
}

TEST_F(ModelDownloadTest, ASecondRequestWhileDownloadingStartsNothing) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_asked = false, release = false;
  // Holds the answer back until the test sets release, which keeps the download in flight for as
  // long as needed. release stays true afterwards, so the request for the second file passes
  // straight through.
  FakeUpstream host([&](const test::RecordedRequest& r) {
    std::unique_lock lock(mu);
    first_asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return file_answer(r);
  });
  auto d = downloads(pinned_table(host.base_url()));
  ASSERT_TRUE(d->start_model_download("vit-v3", jobs.spawner()));
  {
    std::unique_lock lock(mu);
    // Without this wait the second start could run before the job had reached the server.
    cv.wait(lock, [&] { return first_asked; });
  }
  const auto second = d->start_model_download("vit-v3", jobs.spawner());
  EXPECT_EQ((*second)["status"], "downloading");
  EXPECT_EQ(jobs.threads.size(), 1u);
  EXPECT_EQ((*d->model_progress("vit-v3"))["status"], "downloading");
  {
    // Must come before jobs.join(): the job waits for the handler, and the handler waits for this
    // flag.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  jobs.join();
  EXPECT_EQ(d->progress_of("vit-v3")->status, Status::Downloaded);
  // One request per file, so the second start caused no traffic.
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(ModelDownloadTest, AnUnpinnedRowComesFromMainOfTheConfiguredHostWithAWarning) {
  FakeUpstream host(file_answer);
  // The slash at the end must not appear doubled in the target checked below. No table is passed
  // to ModelDownloads here, so its rows take their host from this variable.
  test::ScopedEnv base("VARNICA_MODEL_BASE_URL", host.base_url() + "/");
  test::LogCapture log;
  auto d = std::make_shared<ModelDownloads>(ModelDownloadsOptions{data.path()});
  // The first file is there already: only the second is fetched.
  fs::create_directories(vit_dir());
  // Five bytes that are no real model: for this unpinned row, being present is enough for the file
  // to be skipped.
  std::ofstream(vit_dir() / "model.onnx") << "local";
  ASSERT_TRUE(d->start_model_download("vit-v3", jobs.spawner()));
  jobs.join();
  EXPECT_EQ(d->progress_of("vit-v3")->status, Status::Downloaded);
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/SmilingWolf/wd-vit-tagger-v3/resolve/main/selected_tags.csv");
  EXPECT_TRUE(log.contains("[Models] Model 'vit-v3' has no pinned revision"));
}

TEST_F(ModelDownloadTest, OnlyRegularFilesCountAsOnDiskAndTheEntryWinsOverTheDisk) {
  const auto table = model_table("http://127.0.0.1:1");
  // Refers into the local table, which stays intact because downloads() takes its vector by value.
  const ModelDefinition& vit = table[0];
  auto d = downloads(table);
  fs::create_directories(vit_dir() / "model.onnx");  // a folder of that name
  std::ofstream(data.path() / "tags.csv") << "x";
  // A link to a regular file counts as on disk, since the check further down turns true with this
  // link in place.
  fs::create_symlink(data.path() / "tags.csv", vit_dir() / "selected_tags.csv");
  EXPECT_FALSE(is_model_downloaded(data.path(), vit));
  fs::remove(vit_dir() / "model.onnx");
  std::ofstream(vit_dir() / "model.onnx") << "x";
  EXPECT_TRUE(is_model_downloaded(data.path(), vit));

  ASSERT_TRUE(d->start_model_download("vit-v3", jobs.spawner()));
  // Both files were present, so the start recorded "downloaded" without a transfer. Removing one
  // now separates the two sources: status follows the recorded entry, while on_disk looks at the
  // folder again.
  fs::remove(vit_dir() / "model.onnx");
  const auto status = *d->model_progress("vit-v3");
  EXPECT_EQ(status["status"], "downloaded");
  EXPECT_EQ(status["on_disk"], false);
}

TEST_F(ModelDownloadTest, TheListHoldsTheFourModelsInTableOrderAndNamesAreExact) {
  auto d = downloads(model_table("http://127.0.0.1:1"));
  const auto list = d->list_models()["models"];
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& m : list) {
    names.push_back(m["name"]);
    EXPECT_EQ(m["status"], "not_downloaded");
    EXPECT_EQ(m["progress"], 0.0);
    EXPECT_EQ(m["on_disk"], false);
    EXPECT_EQ(m["error"], nullptr);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"vit-v3", "eva02-large-v3", "swinv2-v3", "age-detector"}));
  // The one-file row: its folder lies directly under models, without the tagger level that vit-v3
  // has.
  EXPECT_EQ(list[3]["files"], nlohmann::json{"model.onnx"});
  EXPECT_EQ(list[3]["model_dir"], (data.path() / "models" / "age-detector").string());
  // Wrong case, a trailing space and an empty name are all refused: nothing is trimmed or folded,
  // and the message quotes the name as given.
  for (const char* unknown : {"VIT-V3", "vit-v3 ", ""}) {
    const auto r = d->start_model_download(unknown, jobs.spawner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 400);
    EXPECT_EQ(r.error().message(), "Unknown model '" + std::string(unknown) + "'");
    EXPECT_FALSE(d->model_progress(unknown));
  }
}

}  // namespace
}  // namespace varnica::addons
