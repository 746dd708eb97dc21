#include "shell/single_instance.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Runs handed-over launches at once, on the listening thread.
void run_now(std::function<void()> task) {
  task();
}

struct Received {
  std::mutex mutex;
  std::vector<Launch> launches;
  SingleInstance::Handler handler() {
    return [this](Launch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
    };
  }
};

TEST(SingleInstance, LaterLaunchHandsItsArgumentsToTheRunningInstance) {
  TempDir runtime;
  const SingleInstance::Options options{runtime / "varnica", std::chrono::milliseconds(2000)};
  Received received;
  auto first = SingleInstance::claim({{}, "/"}, run_now, received.handler(), options);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, nullptr);

  struct stat st {};
  ASSERT_EQ(::stat((runtime / "varnica").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const Launch second{{"--svp", "/videos/a clip.mp4", "", "caf\xc3\xa9"}, "/home/someone"};
  auto handed = SingleInstance::claim(second, run_now, received.handler(), options);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(*handed, nullptr);  // this launch should now end

  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, second.args);
  EXPECT_EQ(received.launches[0].working_dir, second.working_dir);
}

TEST(SingleInstance, EndedInstanceFreesTheLockForTheNextLaunch) {
  TempDir runtime;
  const SingleInstance::Options options{runtime / "varnica", std::chrono::milliseconds(2000)};
  Received received;
  { auto first = SingleInstance::claim({}, run_now, received.handler(), options); }
  // A stale socket file from a crashed instance does not stand in the way either.
  std::ofstream(runtime / "varnica/instance.sock") << "stale";
  auto next = SingleInstance::claim({}, run_now, received.handler(), options);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  TempDir runtime;
  fs::create_directory(runtime / "varnica");
  fs::permissions(runtime / "varnica", fs::perms::all);
  Received received;
  auto claimed = SingleInstance::claim({}, run_now, received.handler(),
                                       {runtime / "varnica", std::chrono::milliseconds(100)});
  EXPECT_FALSE(claimed);
}

TEST(SingleInstance, OnlyExactlyOneDisablesIt) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},    {std::nullopt, false}, {"", false},   {"true", false},
      {"yes", false}, {"01", false},         {" 1", false}, {"1 ", false},
  };
  for (const auto& [value, disabled] : cases) {
    ScopedEnv env("VARNICA_DISABLE_SINGLE_INSTANCE", value);
    EXPECT_EQ(single_instance_disabled(), disabled) << value.value_or("(unset)");
  }
}

TEST(SingleInstance, DefaultFolderIsInTheRuntimeFolder) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(default_instance_dir(), fs::path("/run/user/1000/varnica"));
}

}  // namespace
}  // namespace varnica::shell
