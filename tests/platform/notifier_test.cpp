#include "platform/notifier.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace varnica::platform {
namespace {
namespace fs = std::filesystem;

// Collects what one notifier reports.
class Recorder {
 public:
  ChangeHandler handler() {
    return [this](const Result<ChangeEvent>& ev) {
      std::lock_guard lock(mu_);
      if (ev) events_.push_back(*ev);
      cv_.notify_all();
    };
  }

  // Waits (generously) until an event of `kind` with exactly `paths` has arrived.
  bool wait_for(ChangeKind kind, std::vector<fs::path> paths) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return has_locked(kind, paths); });
  }
  bool has(ChangeKind kind, std::vector<fs::path> paths) {
    std::lock_guard lock(mu_);
    return has_locked(kind, paths);
  }
  bool any_path_under(const fs::path& prefix) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      for (const auto& p : e.paths)
        if (p.native().starts_with(prefix.native())) return true;
    return false;
  }

 private:
  bool has_locked(ChangeKind kind, const std::vector<fs::path>& paths) const {
    for (const auto& e : events_)
      if (e.kind == kind && e.paths == paths) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
};

std::unique_ptr<ChangeNotifier> watching(Recorder& rec, const fs::path& dir, bool recursive) {
  auto n = ChangeNotifier::create(rec.handler());
  EXPECT_TRUE(n);
  auto w = (*n)->watch(dir, recursive);
  EXPECT_TRUE(w) << (w ? "" : w.error().message);
  return std::move(*n);
}

void write(const fs::path& p, const std::string& s = "x") { std::ofstream(p) << s; }

// A marker file written last: once its event is seen, earlier events have been delivered.
void sync(Recorder& rec, const fs::path& dir) {
  static int n = 0;
  fs::path marker = dir / ("marker" + std::to_string(++n));
  write(marker);
  ASSERT_TRUE(rec.wait_for(ChangeKind::Modified, {marker}));
}

TEST(Notifier, FlatWatchSeesOnlyDirectEntries) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  Recorder rec;
  auto n = watching(rec, dir.path(), false);

  write(dir / "a.png");
  write(dir / "sub/deep.png");
  fs::remove(dir / "a.png");
  EXPECT_TRUE(rec.wait_for(ChangeKind::Created, {dir / "a.png"}));
  EXPECT_TRUE(rec.wait_for(ChangeKind::Modified, {dir / "a.png"}));
  EXPECT_TRUE(rec.wait_for(ChangeKind::Removed, {dir / "a.png"}));
  sync(rec, dir.path());
  EXPECT_FALSE(rec.any_path_under(dir / "sub/"));
}

TEST(Notifier, RecursiveWatchFollowsNewFoldersAndReportsWhatIsAlreadyInside) {
  test::TempDir dir;
  Recorder rec;
  auto n = watching(rec, dir.path(), true);

  // Made before the notifier can add its watch: the files are made-up "created" events.
  fs::create_directories(dir / "new/inner/deeper");
  write(dir / "new/inner/deeper/a.png");
  EXPECT_TRUE(rec.wait_for(ChangeKind::Created, {dir / "new/inner/deeper/a.png"}));

  // Once watched, later files are seen as usual.
  sync(rec, dir / "new/inner/deeper");
  write(dir / "new/inner/b.png");
  EXPECT_TRUE(rec.wait_for(ChangeKind::Modified, {dir / "new/inner/b.png"}));
}

TEST(Notifier, RenamesArePairedInsideOneNotifierAndSplitAcrossNotifiers) {
  test::TempDir a, b;
  fs::create_directory(a / "sub");
  write(a / "one.png");
  write(a / "two.png");
  Recorder ra, rb;
  auto na = watching(ra, a.path(), true);
  auto nb = watching(rb, b.path(), true);

  fs::rename(a / "one.png", a / "sub/uno.png");
  EXPECT_TRUE(ra.wait_for(ChangeKind::Renamed, {a / "one.png", a / "sub/uno.png"}));

  fs::rename(a / "two.png", b / "two.png");
  EXPECT_TRUE(ra.wait_for(ChangeKind::MovedFrom, {a / "two.png"}));
  EXPECT_TRUE(rb.wait_for(ChangeKind::MovedTo, {b / "two.png"}));

  // A renamed folder keeps being watched under its new name.
  fs::rename(a / "sub", a / "renamed");
  EXPECT_TRUE(ra.wait_for(ChangeKind::Renamed, {a / "sub", a / "renamed"}));
  write(a / "renamed/three.png");
  EXPECT_TRUE(ra.wait_for(ChangeKind::Modified, {a / "renamed/three.png"}));

  // A folder moved into another tree is watched there, its files reported as created;
  // the tree it left no longer hears of it.
  fs::rename(a / "renamed", b / "moved");
  EXPECT_TRUE(ra.wait_for(ChangeKind::MovedFrom, {a / "renamed"}));
  EXPECT_TRUE(rb.wait_for(ChangeKind::Created, {b / "moved/three.png"}));
  write(b / "moved/four.png");
  EXPECT_TRUE(rb.wait_for(ChangeKind::Modified, {b / "moved/four.png"}));
  sync(ra, a.path());
  EXPECT_FALSE(ra.any_path_under(a / "renamed/four.png"));
}

TEST(Notifier, LinkedFoldersAreReportedUnderTheLinkAndLoopsEnd) {
  test::TempDir dir, outside;
  fs::create_directory_symlink(outside.path(), dir / "link");
  fs::create_directory_symlink(dir.path(), dir / "loop");
  Recorder rec;
  auto n = watching(rec, dir.path(), true);

  write(outside / "a.png");
  EXPECT_TRUE(rec.wait_for(ChangeKind::Modified, {dir / "link/a.png"}));
  sync(rec, dir.path());
  EXPECT_FALSE(rec.any_path_under(dir / "loop/"));
}

// A linked folder the process may not read is passed over and named in the answer, while
// an unreadable folder that is not linked is passed over silently. Run in a child without
// root's rights, which would read anything.
TEST(Notifier, UnwatchableLinkedFoldersAreNamedAndTheRestIsWatched) {
  test::TempDir dir, outside;
  fs::create_directory(dir / "plain");
  fs::create_directory(outside / "locked");
  fs::create_directory_symlink(outside / "locked", dir / "link");
  for (const fs::path& p : {dir.path(), outside.path()}) {
    fs::permissions(p, fs::perms::all);
  }
  fs::permissions(outside / "locked", fs::perms::none);
  fs::permissions(dir / "plain", fs::perms::none);
  Recorder rec;
  auto n = ChangeNotifier::create(rec.handler());
  ASSERT_TRUE(n);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    auto skipped = (*n)->watch(dir.path(), true);
    const bool named = skipped && skipped->size() == 1 &&
                       (*skipped)[0].path == dir / "link" && !(*skipped)[0].error.empty();
    _exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fs::permissions(outside / "locked", fs::perms::owner_all);
  fs::permissions(dir / "plain", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Notifier, SharedFoldersAreCountedPerNotifierAndDestroyedNotifiersFallSilent) {
  test::TempDir dir;
  Recorder r1, r2;
  auto n1 = watching(r1, dir.path(), true);
  auto n2 = watching(r2, dir.path(), false);

  write(dir / "a.png");
  EXPECT_TRUE(r1.wait_for(ChangeKind::Modified, {dir / "a.png"}));
  EXPECT_TRUE(r2.wait_for(ChangeKind::Modified, {dir / "a.png"}));

  n1.reset();  // the inode stays watched for the other notifier
  write(dir / "b.png");
  EXPECT_TRUE(r2.wait_for(ChangeKind::Modified, {dir / "b.png"}));
  sync(r2, dir.path());
  EXPECT_FALSE(r1.has(ChangeKind::Modified, {dir / "b.png"}));
}

TEST(Notifier, WatchingAMissingFolderFails) {
  test::TempDir dir;
  Recorder rec;
  auto n = ChangeNotifier::create(rec.handler());
  ASSERT_TRUE(n);
  EXPECT_FALSE((*n)->watch(dir / "absent", true));
}

}  // namespace
}  // namespace varnica::platform
