// The age detector through the real program: its settings routes (flag, status, install
// with its guards), the sidecar installed over the library stand-ins and started on its
// catalog port, and the age task storing what it finds in a picture of a watched folder.
#include "app/sidecar_program.hpp"
#include "platform/process.hpp"
#include "services/http_client.hpp"

#include <gtest/gtest.h>

#include <future>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStatus = "/api/settings/age-detection/status";
constexpr const char* kInstall = "/api/settings/age-detection/install";

// The model host serves the face pack (unpinned, so it is used with a warning).
std::string model_host(const test::RecordedRequest& r) {
  if (r.target.ends_with(".onnx")) return test::FakeUpstream::response(200, "onnx bytes");
  return test::FakeUpstream::response(404, "not found");
}

// A white PNG with face squares of the stand-in's colour (BGR 0, 200, age): 7 and 34.
void write_faces_picture(const fs::path& file) {
  const std::string script =
      "import sys, cv2, numpy as np\n"
      "img = np.full((400, 600, 3), 255, np.uint8)\n"
      "img[40:140, 50:134] = (0, 200, 34)\n"
      "img[150:334, 300:468] = (0, 200, 7)\n"
      "cv2.imwrite(sys.argv[1], img)\n";
  auto run = platform::run_process("/usr/bin/python3", {"-c", script, file.string()});
  ASSERT_TRUE(run && run->succeeded());
}

TEST(SidecarAgeProgram, InstallStartAndTheAgeTaskThroughTheProgram) {
  test::SidecarProgram p(model_host);
  auto& client = p.client;
  EXPECT_EQ(client.get(kStatus).json(), json({{"enabled", false},
                                              {"installed", false},
                                              {"running", false},
                                              {"installing", false},
                                              {"dependencies", json::object()}}));

  // The flag is the settings file's; a body of another shape writes nothing.
  EXPECT_EQ(client.post("/api/settings/age-detection/toggle", R"({"enabled":"yes"})").status, 422);
  EXPECT_FALSE(fs::exists(p.data / "settings.json") &&
               json::parse(p.data.read("settings.json")).contains("age_detection"));
  EXPECT_EQ(client.post("/api/settings/age-detection/toggle", R"({"enabled":true})").json(),
            json({{"success", true}, {"enabled", true}}));
  EXPECT_EQ(json::parse(p.data.read("settings.json")).at("age_detection"),
            json({{"enabled", true}}));

  // Two installs at once: the second is refused while the first runs pip.
  auto first = std::async(std::launch::async, [&] { return p.post_long(kInstall); });
  p.wait_until("the install to show", [&] {
    return client.get(kStatus).json().at("installing") == true ||
           first.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  const auto second = client.post(kInstall, "");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.json().at("detail"),
            "Failed to install age-detection addon: Addon 'age-detector' is already changing "
            "state");
  const auto installed = first.get();
  ASSERT_EQ(installed.first, 200) << installed.second;
  EXPECT_EQ(installed.second, json({{"status", "installed"},
                                    {"addon_id", "age-detector"},
                                    {"message", "Age detection addon installed successfully"}}));
  json status = client.get(kStatus).json();
  EXPECT_EQ(status.at("installed"), true);
  EXPECT_EQ(status.at("installing"), false);
  EXPECT_EQ(status.at("running"), false);

  ASSERT_EQ(client.post("/api/addons/age-detector/start", "").status, 200);
  EXPECT_EQ(client.get(kStatus).json().at("running"), true);
  const auto busy = client.post(kInstall, "");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.json().at("detail"),
            "Failed to install age-detection addon: Addon 'age-detector' is running; stop it "
            "first");

  const fs::path pictures = p.media / "pictures";
  fs::create_directories(pictures);
  write_faces_picture(pictures / "faces.png");
  const std::int64_t dir = p.watch(pictures, {{"auto_age_detect", true}});
  const auto listed = [&](const std::string& query) {
    return client.get("/api/images?directory_id=" + std::to_string(dir) + "&" + query)
        .json()
        .value("images", json::array());
  };
  p.wait_until("the faces to be stored", [&] { return listed("has_faces=true").size() == 1; });
  const json item = listed("has_faces=true").at(0);
  EXPECT_EQ(item.at("num_faces"), 2);
  EXPECT_EQ(item.at("min_age"), 7);
  EXPECT_EQ(item.at("max_age"), 34);
  const json detail = client.get("/api/images/" + std::to_string(item.at("id").get<int>())).json();
  EXPECT_EQ(detail.at("detected_ages"), "7,34");
  EXPECT_EQ(json::parse(detail.at("age_detection_data").get<std::string>()).at("faces").size(), 2u);
  EXPECT_EQ(listed("min_age=30").size(), 1u);
  EXPECT_EQ(listed("max_age=5").size(), 0u);
  // The directory list shows the folder's one picture as examined.
  p.wait_until("the folder's age share", [&] {
    const json listed_folders = client.get("/api/directories").json();
    for (const json& d : listed_folders.at("directories")) {
      if (d.at("id") == dir) return d.at("age_detected_pct") == 100.0;
    }
    return false;
  });

  ASSERT_EQ(client.post("/api/addons/age-detector/stop", "").status, 200);
  status = client.get(kStatus).json();
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("installed"), true);
  EXPECT_EQ(status.at("enabled"), true);
}

}  // namespace
}  // namespace varnica
