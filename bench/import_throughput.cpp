// Import throughput: generates PNGs with a "parameters" chunk and large photo-like JPEGs,
// imports them all on as many threads as the import completion uses, and compares the rate
// with vipsthumbnail making the same thumbnails at the same parallelism. Also sweeps the
// lossless WebP encoder effort (time against size) on the same pictures. Prints figures only.
//
//   import_throughput [--png N] [--jpeg N] [--keep DIR]
#include "db/library.hpp"
#include "platform/process.hpp"
#include "services/events.hpp"
#include "services/importer/import.hpp"
#include "services/importer/vips_runtime.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace varnica;

namespace {

struct Options {
  int png = 1000;
  int jpeg = 300;
  fs::path keep;
};

// The thread count of the import completion: VARNICA_TASK_QUEUE_WORKERS, else the
// processor count, clamped to 1..8.
unsigned thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (const char* env = std::getenv("VARNICA_TASK_QUEUE_WORKERS"))
    n = std::strtoul(env, nullptr, 10);
  if (n == 0) n = 1;
  return std::min(n, 8u);
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) body(i);
    });
  }
  for (auto& th : pool) th.join();
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Smooth gradients, soft shapes and a little grain: compresses like a photograph, not
// like noise. Made once; the files are shifted, flipped and re-lit crops of it.
vips::VImage photo_base(int width, int height) {
  using vips::VImage;
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0];
  VImage y = xy[1];
  VImage sky = y * (-120.0 / height) + 200;
  VImage hills = ((x * 0.003).sin() * 300 + height * 0.6 - y > 0).ifthenelse(sky, sky * 0.4 + 30);
  VImage r = hills + (x * 0.013).sin() * 25;
  VImage g = hills * 0.9 + (x * 0.004 + y * 0.009).sin() * 40;
  VImage b = hills * 0.8 + (x * 0.021).cos() * (y * 0.017).sin() * 30 + 30;
  VImage grain =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 2.0)->set("mean", 0.0));
  return (r.bandjoin(g).bandjoin(b) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

vips::VImage photo_variant(const vips::VImage& base, int width, int height, int seed) {
  const int dx = seed * 37 % (base.width() - width + 1);
  const int dy = seed * 23 % (base.height() - height + 1);
  vips::VImage crop = base.crop(dx, dy, width, height);
  if (seed % 2) crop = crop.flip(VIPS_DIRECTION_HORIZONTAL);
  const double light = 0.8 + seed % 5 * 0.08;
  return crop.linear(light, 0).cast(VIPS_FORMAT_UCHAR);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string typed = std::string(type) + std::string(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : typed) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return be(static_cast<std::uint32_t>(data.size())) + typed + be(~crc);
}

void write_png_with_parameters(const vips::VImage& base, const fs::path& file, int seed) {
  auto image = photo_variant(base, 1024, 1024, seed);
  void* buf = nullptr;
  size_t len = 0;
  image.write_to_buffer(".png", &buf, &len);
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  const std::string parameters = fmt::format(
      "a lighthouse on a cliff at dusk, number {}\nNegative prompt: blurry, lowres\n"
      "Steps: 28, Sampler: DPM++ 2M Karras, CFG scale: 6.5, Seed: {}, Model: sdxl_base",
      seed, 1000 + seed);
  const std::string chunk = png_chunk("tEXt", std::string("parameters") + '\0' + parameters);
  constexpr std::size_t kAfterIhdr = 33;
  std::ofstream(file, std::ios::binary)
      << png.substr(0, kAfterIhdr) << chunk << png.substr(kAfterIhdr);
}

std::vector<fs::path> generate(const fs::path& dir, const Options& o, unsigned threads) {
  std::vector<fs::path> files;
  for (int i = 0; i < o.png; ++i) files.push_back(dir / fmt::format("gen_{:04}.png", i));
  for (int i = 0; i < o.jpeg; ++i) files.push_back(dir / fmt::format("photo_{:04}.jpg", i));
  const auto start = Steady::now();
  const auto base = photo_base(4400, 3300);
  parallel_for(files.size(), threads, [&](std::size_t i) {
    if (fs::exists(files[i])) return;
    if (files[i].extension() == ".png") {
      write_png_with_parameters(base, files[i], static_cast<int>(i));
    } else {
      photo_variant(base, 4000, 3000, static_cast<int>(i))
          .jpegsave(files[i].c_str(), vips::VImage::option()->set("Q", 90));
    }
    vips_thread_shutdown();
  });
  fmt::print("generated {} PNGs (1024x1024) and {} JPEGs (4000x3000) in {:.1f} s\n", o.png, o.jpeg,
             seconds_since(start));
  return files;
}

void effort_sweep(const std::vector<fs::path>& files) {
  // A sample of each kind, fitted to 400 px as a thumbnail would be.
  std::vector<vips::VImage> thumbs;
  for (std::size_t i = 0; i < files.size() && thumbs.size() < 40; i += files.size() / 40 + 1) {
    thumbs.push_back(vips::VImage::thumbnail(files[i].c_str(), 400).copy_memory());
  }
  fmt::print("\nlossless WebP effort sweep over {} thumbnails of 400 px (best of 3 rounds):\n",
             thumbs.size());
  fmt::print("  effort  ms/thumbnail  bytes/thumbnail\n");
  for (int effort = 0; effort <= 6; ++effort) {
    std::size_t bytes = 0;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      bytes = 0;
      const auto start = Steady::now();
      for (auto& t : thumbs) {
        VipsBlob* blob =
            t.webpsave_buffer(vips::VImage::option()->set("lossless", true)->set("effort", effort));
        size_t len = 0;
        vips_blob_get(blob, &len);
        bytes += len;
        vips_area_unref(VIPS_AREA(blob));
      }
      best = std::min(best, seconds_since(start));
    }
    fmt::print("  {:6}  {:12.2f}  {:15}\n", effort, best * 1000 / thumbs.size(),
               bytes / thumbs.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--png") o.png = std::atoi(argv[i + 1]);
    if (arg == "--jpeg") o.jpeg = std::atoi(argv[i + 1]);
    if (arg == "--keep") o.keep = argv[i + 1];
  }
  services::importer::ensure_vips_started();
  const unsigned threads = thread_count();
  const fs::path root =
      o.keep.empty() ? fs::temp_directory_path() / fmt::format("varnica-bench-{}", ::getpid())
                     : o.keep;
  const fs::path media = root / "media";
  const fs::path library_root = root / "library";
  fs::create_directories(media);
  fs::remove_all(library_root);
  fs::create_directories(library_root);
  const auto files = generate(media, o, threads);

  auto library = db::open_library(library_root, "Local Library");
  if (!library) {
    fmt::print("cannot open the library: {}\n", library.error().message);
    return 1;
  }
  std::int64_t directory_id = 0;
  {
    auto conn = (*library)->pool->get();
    if (!conn ||
        !(*conn)->execute("INSERT INTO watch_directories (path) VALUES (?1)", media.string())) {
      fmt::print("cannot add the watched directory\n");
      return 1;
    }
    directory_id = (*conn)->last_insert_rowid();
  }
  std::atomic<int> imported{0};
  services::BroadcastChannel no_listener;
  auto start = Steady::now();
  parallel_for(files.size(), threads, [&](std::size_t i) {
    auto r = services::importer::import_file(no_listener, **library, files[i].string(),
                                             directory_id, /*fast_import=*/false);
    if (r && r->status == services::importer::ImportStatus::Imported) ++imported;
  });
  const double ours = files.size() / seconds_since(start);
  fmt::print(
      "\nimport (hashes, dimensions, thumbnail, rows): {} of {} files on {} threads: "
      "{:.1f} files/s\n",
      imported.load(), files.size(), threads, ours);

  // The same thumbnails by vipsthumbnail, into a folder of its own.
  const fs::path vips_out = root / "vipsthumbnail";
  fs::remove_all(vips_out);
  fs::create_directories(vips_out);
  const std::string command = fmt::format(
      "cd '{}' && ls | xargs -P {} -n 16 vipsthumbnail -s 400 -o '{}/%s.webp[lossless,effort=0]'",
      media.string(), threads, vips_out.string());
  start = Steady::now();
  const auto run = platform::run_process("/bin/sh", {"-c", command});
  const double theirs = files.size() / seconds_since(start);
  if (!run || !run->succeeded()) fmt::print("vipsthumbnail run failed\n");
  fmt::print("vipsthumbnail: {:.1f} files/s\nratio (import / vipsthumbnail): {:.2f}\n", theirs,
             ours / theirs);

  effort_sweep(files);
  if (o.keep.empty()) fs::remove_all(root);
  return 0;
}
