// The Python 3 search over a PATH of stand-in interpreters.
#include "addons/install.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::addons {
namespace {

// A "python3" and a "python" in `dir` that print `version` on the given stream.
void interpreter(const test::TempDir& dir, const std::string& name, const std::string& script) {
  const auto path = dir.write(name, "#!/bin/sh\n" + script + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(FindPython3, TakesTheFirstThatReportsPython3OnEitherStream) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(find_python3(), std::nullopt);

  interpreter(bin, "python3", "echo 'Python 2.7.18'");
  interpreter(bin, "python", "echo 'Python 3.11.2' >&2");
  EXPECT_EQ(find_python3(), (bin / "python").string());

  interpreter(bin, "python3", "echo 'Python 3.12.1'");
  EXPECT_EQ(find_python3(), (bin / "python3").string());

  interpreter(bin, "python3", "echo 'Python 3.12.1'; exit 1");
  EXPECT_EQ(find_python3(), (bin / "python").string());
}

}  // namespace
}  // namespace varnica::addons
