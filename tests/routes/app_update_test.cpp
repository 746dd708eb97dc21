// The update check and the package download through the real server; the package lies in
// "updates" beside the temporary data folder.
#include "app/state.hpp"
#include "routes/app_update/routes.hpp"
#include "support/app_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::routes::app_update {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the server with its data folder one level below the temporary folder, so that the "updates"
// folder beside it is still inside the temporary one and goes to no shared place.
class AppUpdate : public ::testing::Test {
 protected:
  static test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.data_subdir = "data";
    return o;
  }
  json check(const std::string& query = "") {
    return server_.client().get("/api/app-update/check" + query).json();
  }

  // The server has to be declared first, because updates_ is worked out from its data folder.
  test::AppTestServer server_{options()};
  const fs::path updates_ = server_.data_dir().parent_path() / "updates";
};

TEST_F(AppUpdate, CheckComparesVersionsExactly) {
  const std::string v = VARNICA_VERSION;
  // Versions are compared as text and not ordered. A leading zero or a "-beta" suffix is enough to
  // report an update.
  const std::vector<std::pair<std::string, bool>> versions = {
      {v, false}, {v + "-beta", true}, {"0" + v, true}, {"99.0.0", true}};
  for (const auto& [version, update] : versions) {
    EXPECT_EQ(check("?current_version=" + version)["update_available"], update) << version;
  }
  // With no current_version the answer also reports an update, since nothing equals the program's
  // version.
  EXPECT_EQ(check(), json({{"apk_available", false}, {"update_available", true}, {"version", v}}));
  // A parameter given twice is refused, not settled by taking the first or the last.
  EXPECT_EQ(server_.client().get("/api/app-update/check?platform=a&platform=b").status, 400);
}

TEST_F(AppUpdate, ServesOnlyARegularPackageFile) {
  // A folder of the package's name is no package.
  fs::create_directories(updates_ / kApkFileName);
  EXPECT_EQ(check()["apk_available"], false);
  auto r = server_.client().get("/api/app-update/download");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "APK file not found");
  // The empty folder has to go before a file can be created under the same name.
  fs::remove(updates_ / kApkFileName);

  // Multiplying by 7 and cutting to a byte runs through all 256 values, NUL and line ends
  // included, so any text conversion on the way would show.
  std::string bytes(10000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    // The inner block closes the stream, which writes out its buffer before the server reads the
    // file.
    std::ofstream out(updates_ / kApkFileName, std::ios::binary);
    out << bytes;
  }
  EXPECT_EQ(check()["apk_available"], true);
  // The package is there, as the check without a platform has just shown, yet for these platform
  // names it is reported as unavailable.
  for (const char* platform : {"Android", "ios"}) {
    EXPECT_EQ(check(std::string("?platform=") + platform)["apk_available"], false) << platform;
  }
  r = server_.client().get("/api/app-update/download");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.header("content-type"), "application/vnd.android.package-archive");
  EXPECT_EQ(r.header("content-length"), "10000");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Varnica.apk\"");
}

TEST(FindApkPath, PrefersBesideDataThenBesideProgram) {
  test::TempDir base;
  const fs::path data = base / "app" / "data";
  const fs::path exe_dir = base / "bin";
  fs::create_directories(exe_dir);
  // With no package in either place the result is still the path beside the data folder, so a
  // caller has to check that the file exists.
  EXPECT_EQ(find_apk_path(data, exe_dir), base / "app" / "updates" / kApkFileName);
  base.write("bin/Varnica.apk", "x");
  EXPECT_EQ(find_apk_path(data, exe_dir), exe_dir / kApkFileName);
  base.write("app/updates/Varnica.apk", "y");
  EXPECT_EQ(find_apk_path(data, exe_dir), base / "app" / "updates" / kApkFileName);
  // The root has no folder beside it, so there is no path at all, even though a package lies
  // beside the program.
  EXPECT_EQ(find_apk_path("/", exe_dir), std::nullopt);
}

}  // namespace
}  // namespace varnica::routes::app_update
