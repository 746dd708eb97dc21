// The paths the program itself is about to move or replace, so that the directory watcher
// does not take those changes for the user's: it neither forgets the file row of a path that
// a route moves away nor imports the file it moves in. One process-wide set; a path stays
// expected while its guard lives and for a short grace time after (the notifier's events may
// lag the move). Safe from any thread.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace varnica::services::directory_watcher {

inline constexpr std::chrono::milliseconds kExpectedChangeGrace{10000};

class ExpectedChanges {
 public:
  explicit ExpectedChanges(std::chrono::milliseconds grace = kExpectedChangeGrace)
      : grace_(grace) {}

  // Keeps its paths expected until destroyed, then for the grace time.
  class Guard {
   public:
    Guard(ExpectedChanges& owner, std::vector<std::string> paths)
        : owner_(&owner), paths_(std::move(paths)) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), paths_(std::move(o.paths_)) { o.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    ExpectedChanges* owner_;
    std::vector<std::string> paths_;
  };

  // Marks the paths (as the watcher reports them: the text of the path) as changed by us.
  [[nodiscard]] Guard expect(std::vector<std::string> paths);
  bool is_expected(const std::string& path);

 private:
  struct Entry {
    int holders = 0;
    std::chrono::steady_clock::time_point until;  // after the last holder left
  };
  void release(const std::vector<std::string>& paths);

  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The set the watcher of this process consults.
ExpectedChanges& expected_changes();

}  // namespace varnica::services::directory_watcher
