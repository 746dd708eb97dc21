// The real program reads the generation settings of every new picture on its own: pictures
// written by Pillow the way image generators write them reach a library through a scan, the
// folder watcher, an upload and the single-file import, and their settings are listed without
// any further request.
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the pictures a JSON list describes: {"path", "kind", "text", "shade"}, where kind is
// "a1111" (a "parameters" tEXt chunk), "itxt" (the same as an uncompressed iTXt chunk),
// "comfyui" (a "prompt" graph), "plain" (a PNG without text) or "jpeg". With "replace" the
// picture is written beside its path and renamed over it, as editors save.
constexpr const char* kWriter = R"(
import json, os, sys
from PIL import Image, PngImagePlugin

for spec in json.load(open(sys.argv[1])):
    image = Image.new("RGB", (48, 32), (spec["shade"], 90, 160))
    target = spec["path"]
    os.makedirs(os.path.dirname(target), exist_ok=True)
    out = target + ".part" if spec.get("replace") else target
    if spec["kind"] == "jpeg":
        image.save(out, "JPEG", quality=90)
    else:
        info = PngImagePlugin.PngInfo()
        if spec["kind"] == "a1111":
            info.add_text("parameters", spec["text"])
        elif spec["kind"] == "itxt":
            info.add_itxt("parameters", spec["text"], zip=False)
        elif spec["kind"] == "comfyui":
            info.add_text("prompt", spec["text"])
        image.save(out, "PNG", pnginfo=info)
    if out != target:
        os.replace(out, target)
)";

constexpr const char* kLighthouse =
    "a lighthouse at dusk, oil painting\nNegative prompt: blurry, text\nSteps: 28, Sampler: DPM++ "
    "2M Karras, CFG scale: 6.5, Seed: 424242, Size: 48x32, Model: harborMix_v3";
constexpr const char* kUnicode =
    "Leuchtturm in der Dämmerung, 灯台の夕暮れ\nNegative prompt: unscharf\nSteps: 30, Sampler: "
    "Euler a, CFG scale: 7, Seed: 7, Model: harborMix_v3";
constexpr const char* kGraph =
    R"({"3":{"class_type":"KSampler","inputs":{"seed":99,"steps":20,"cfg":5.5,)"
    R"("sampler_name":"euler"}},"6":{"class_type":"CLIPTextEncode","inputs":{"text":"a red fox )"
    R"(in snow"}},"7":{"class_type":"CLIPTextEncode","inputs":{"text":"cartoon"}}})";

const std::vector<std::string> kFields = {"prompt", "negative_prompt", "model_name", "sampler",
                                          "seed",   "steps",           "cfg_scale"};
// The ones an image's detail carries.
const std::vector<std::string> kDetailFields = {"prompt", "negative_prompt", "model_name", "seed"};

// The five pictures of every road, and the settings each must show.
struct Picture {
  std::string name;
  std::string kind;
  std::string text;
  json shown;  // the seven fields
};

json fields(json prompt, json negative, json model, json sampler, json seed, json steps, json cfg) {
  return {{"prompt", prompt},    {"negative_prompt", negative},
          {"model_name", model}, {"sampler", sampler},
          {"seed", seed},        {"steps", steps},
          {"cfg_scale", cfg}};
}

const json kNone = fields(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

const std::vector<Picture>& pictures() {
  static const std::vector<Picture> all = {
      {"lighthouse.png", "a1111", kLighthouse,
       fields("a lighthouse at dusk, oil painting", "blurry, text", "harborMix_v3",
              "DPM++ 2M Karras", "424242", 28, 6.5)},
      {"unicode.png", "itxt", kUnicode,
       fields("Leuchtturm in der Dämmerung, 灯台の夕暮れ", "unscharf", "harborMix_v3", "Euler a",
              "7", 30, 7.0)},
      {"fox.png", "comfyui", kGraph,
       fields("a red fox in snow", "cartoon", nullptr, "euler", "99", 20, 5.5)},
      {"plain.png", "plain", "", kNone},
      {"photo.jpg", "jpeg", "", kNone},
  };
  return all;
}

class GenerationMetadata : public ::testing::Test, protected test::ProgramSession {
 protected:
  // The watcher starts beside the server and reconciles every directory it finds then: a
  // directory added before that would be scanned twice, and the tests count the scans.
  void SetUp() override {
    start();
    program->wait_for_line("[Watcher] Starting watches for ");
  }

  // Writes the pictures through Debian's Python with Pillow.
  void write_pictures(const json& specs) {
    test::run_python_with_json(kWriter, specs, work.path());
  }
  void write_road(const fs::path& folder, int shade) {
    json specs = json::array();
    for (const Picture& p : pictures()) {
      specs.push_back({{"path", (folder / p.name).string()},
                       {"kind", p.kind},
                       {"text", p.text},
                       {"shade", shade++}});
    }
    write_pictures(specs);
  }

  // A watched directory whose ComfyUI prompts come from nodes 6 and 7.
  std::int64_t add_directory(const fs::path& folder) {
    fs::create_directories(folder);
    const json added = post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}});
    const std::int64_t id = added.value("id", std::int64_t{0});
    const auto configured = client.patch(
        "/api/directories/" + std::to_string(id) + "/comfyui-config",
        json{{"comfyui_prompt_node_ids", "6"}, {"comfyui_negative_node_ids", "7"}}.dump());
    EXPECT_EQ(configured.status, 200) << configured.body;
    return id;
  }

  json queue() { return get("/api/library/queue"); }
  std::int64_t tasks(const std::string& type) {
    return get("/api/library/queue/tasks?limit=1&task_type=" + type)
        .value("total", std::int64_t{-1});
  }
  // The directory's list items by the file name each image was first imported under.
  std::map<std::string, json> listed(std::int64_t directory_id) {
    std::map<std::string, json> items;
    // Held in a local: a range-for over a member of a temporary would outlive the temporary.
    const json page = get("/api/images?per_page=100&directory_id=" + std::to_string(directory_id));
    for (const json& item : page.value("images", json::array())) {
      if (item["original_filename"].is_string()) {
        items[item["original_filename"].get<std::string>()] = item;
      }
    }
    return items;
  }
  static std::size_t prompts(const std::map<std::string, json>& items) {
    std::size_t n = 0;
    for (const auto& [name, item] : items) n += item["prompt"].is_string();
    return n;
  }
  // The settings among `names` that `item` shows.
  static json shown(const json& item, const std::vector<std::string>& names = kFields) {
    json out = json::object();
    for (const auto& f : names) out[f] = item.value(f, json());
    return out;
  }

  test::TempDir media;
  test::TempDir work;
};

std::string multipart(const std::string& boundary, std::int64_t directory_id,
                      const std::string& name, const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"directory_id\"\r\n\r\n" +
         std::to_string(directory_id) + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n\r\n" +
         bytes + "\r\n--" + boundary + "--\r\n";
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(GenerationMetadata, EveryRoadOfANewPictureShowsItsSettings) {
  // The scanned folder is full before it is added; the queue waits until the directory's node
  // settings are in, as a user would set them before the first scan ran.
  post("/api/library/queue/pause", json::object());
  write_road(media / "scanned", 10);
  const std::int64_t scanned = add_directory(media / "scanned");
  const std::int64_t watched = add_directory(media / "watched");
  const std::int64_t uploaded = add_directory(media / "uploaded");
  const std::int64_t single = add_directory(media / "single");
  // Not watched, so that only the import-file request imports its files.
  EXPECT_EQ(
      client.patch("/api/directories/" + std::to_string(single), R"({"enabled": false})").status,
      200);
  post("/api/library/queue/resume", json::object());
  wait_until("the first scans end", [&] { return tasks("scan_directory") == 4 && queue_idle(); });

  write_road(media / "watched", 20);

  write_road(work / "to_upload", 30);
  for (const Picture& p : pictures()) {
    const auto answer = client.post(
        "/api/images/upload",
        multipart("b0undary", uploaded, p.name, read_bytes(work / "to_upload" / p.name)),
        "multipart/form-data; boundary=b0undary");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["status"], "imported") << p.name;
  }

  write_road(media / "single", 40);
  for (const Picture& p : pictures()) {
    const json answer =
        post("/api/library/import-file",
             {{"file_path", (media / "single" / p.name).string()}, {"watch_directory_id", single}});
    EXPECT_EQ(answer["status"], "imported") << p.name;
  }

  // One task per PNG (four in each of the four directories), none for the JPEGs.
  const std::vector<std::int64_t> directories = {scanned, watched, uploaded, single};
  wait_until("every picture is listed and read", [&] {
    for (std::int64_t d : directories) {
      const auto items = listed(d);
      if (items.size() != pictures().size() || prompts(items) != 3) return false;
    }
    return tasks("extract_metadata") == 16 && queue_idle();
  });
  for (std::int64_t d : directories) {
    const auto items = listed(d);
    for (const Picture& p : pictures()) {
      SCOPED_TRACE("directory " + std::to_string(d) + ", " + p.name);
      ASSERT_TRUE(items.contains(p.name));
      EXPECT_EQ(shown(items.at(p.name)), p.shown);
      const json detail =
          get("/api/images/" + std::to_string(items.at(p.name)["id"].get<std::int64_t>()) +
              "?directory_id=" + std::to_string(d));
      EXPECT_EQ(shown(detail, kDetailFields), shown(p.shown, kDetailFields));
    }
  }
  const json summary = queue();
  EXPECT_FALSE(summary["by_status"].contains("failed")) << summary.dump();
}

TEST_F(GenerationMetadata, ACopyQueuesNothingAndANewVersionIsReadAgain) {
  const std::int64_t watched = add_directory(media / "watched");
  wait_until("the first scan ends", [&] { return tasks("scan_directory") == 1 && queue_idle(); });
  const fs::path folder = media / "watched";
  std::string other = kLighthouse;
  other.replace(other.find("dusk"), 4, "dawn");
  write_pictures(json::array({json{{"path", (folder / "a.png").string()},
                                   {"kind", "a1111"},
                                   {"text", kLighthouse},
                                   {"shade", 1}},
                              json{{"path", (folder / "b.png").string()},
                                   {"kind", "a1111"},
                                   {"text", other},
                                   {"shade", 2}}}));
  wait_until("both are read", [&] { return prompts(listed(watched)) == 2 && queue_idle(); });
  const auto a = listed(watched).at("a.png")["id"].get<std::int64_t>();
  const std::string detail_a =
      "/api/images/" + std::to_string(a) + "?directory_id=" + std::to_string(watched);

  // The same bytes under another name become a second file of the same image.
  fs::copy_file(folder / "a.png", folder / "a copy.png");
  wait_until("the copy is recorded", [&] { return get(detail_a)["files"].size() == 2; });
  EXPECT_EQ(tasks("extract_metadata"), 2);

  // b.png saved again with another prompt, through a temporary file renamed over it.
  std::string changed = kLighthouse;
  changed.replace(0, changed.find(','), "a harbour at night");
  write_pictures(json::array({json{{"path", (folder / "b.png").string()},
                                   {"kind", "a1111"},
                                   {"text", changed},
                                   {"shade", 2},
                                   {"replace", true}}}));
  wait_until("the new version is read", [&] {
    return listed(watched)["b.png"]["prompt"] == "a harbour at night, oil painting" && queue_idle();
  });
  const auto items = listed(watched);
  EXPECT_EQ(items.size(), 2u) << "the old version of b.png is gone";
  EXPECT_EQ(items.at("a.png")["prompt"], "a lighthouse at dusk, oil painting");
  EXPECT_EQ(tasks("extract_metadata"), 3);
  EXPECT_FALSE(queue()["by_status"].contains("failed"));
}

}  // namespace
}  // namespace varnica
