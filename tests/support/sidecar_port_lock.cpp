// The suites in VARNICA_FIXED_PORT_SUITES (comma-separated, from the build) start add-ons on
// the catalog's fixed loopback ports. CTest runs them one at a time within one run, but a
// second test run on the same machine (another checkout, a soak loop) would bind the same
// ports: a lock file shared by every test process on the machine makes those suites wait for
// each other instead of failing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace varnica::test {
namespace {

bool is_fixed_port_suite(std::string_view name) {
  std::string_view listed = VARNICA_FIXED_PORT_SUITES;
  while (!listed.empty()) {
    const auto comma = listed.find(',');
    if (listed.substr(0, comma) == name) return true;
    listed = comma == std::string_view::npos ? std::string_view() : listed.substr(comma + 1);
  }
  return false;
}

bool runs_a_fixed_port_suite() {
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    if (suite.should_run() && is_fixed_port_suite(suite.name())) return true;
  }
  return false;
}

class SidecarPortLock : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!runs_a_fixed_port_suite()) return;
    const auto path = std::filesystem::temp_directory_path() / "varnica-test-sidecar-ports.lock";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd_, 0) << "cannot open " << path << ": " << std::strerror(errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    // Another test process holds the ports: say so, since the wait counts in this test's time.
    const auto start = std::chrono::steady_clock::now();
    std::fprintf(stderr, "Waiting for %s (another test holds the add-ons' fixed ports)\n", path.c_str());
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    ASSERT_EQ(rc, 0) << "cannot lock " << path << ": " << std::strerror(errno);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "Took %s after %lld s\n", path.c_str(), static_cast<long long>(waited.count()));
  }

  // Closing the descriptor releases the lock; so does the process's end.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[maybe_unused]] const auto* const kSidecarPortLock =
    ::testing::AddGlobalTestEnvironment(new SidecarPortLock);

}  // namespace
}  // namespace varnica::test
