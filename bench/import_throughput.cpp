// Import throughput: generates PNGs with a "parameters" chunk and large photo-like JPEGs,
// imports them all on as many threads as the import completion uses, and compares the rate
// with two floors at the same parallelism: the bare decode (libjpeg-turbo shrinking on load
// as the import does, libpng) of the same files, and that decode followed by what a thumbnail
// needs besides (libvips' resize to the thumbnail size and the same lossless WebP encode into
// memory). Each kind is timed apart and together. Also sweeps the lossless WebP encoder's effort
// (time against size) on the same pictures, and at the lowest effort the quality. Prints figures
// only.
//
//   import_throughput [--png N] [--jpeg N] [--rounds N] [--sweep 0|1] [--keep DIR]
#include "db/library.hpp"
#include "services/events.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/import.hpp"
#include "services/importer/vips_runtime.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace varnica;

namespace {

struct Options {
  int png = 300;
  int jpeg = 150;
  int rounds = 3;
  bool sweep = true;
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
  const bool all_there =
      std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
  const auto base = all_there ? vips::VImage() : photo_base(4400, 3300);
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

// What a floor decode keeps: nothing (rows dropped), or every row for the thumbnail floor.
struct Decoded {
  bool keep = false;
  int width = 0, height = 0, bands = 0;
  std::vector<unsigned char> pixels;
  void start(int w, int h, int b) {
    width = w, height = h, bands = b;
    pixels.clear();
    if (keep) pixels.reserve(std::size_t(w) * h * b);
  }
  void take(const unsigned char* row, std::size_t bytes) {
    if (keep) pixels.insert(pixels.end(), row, row + bytes);
  }
};

// The floor's JPEG decode: libjpeg-turbo's defaults, shrinking on load by the import's own
// rule. `row` and `out` belong to the caller: nothing of this frame with a destructor lies
// between the setjmp and the longjmp.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

bool decode_jpeg(std::FILE* file, std::vector<JSAMPLE>& row, Decoded& out) {
  jpeg_decompress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = services::importer::load_shrink({cinfo.image_width, cinfo.image_height},
                                                      services::importer::kImportThumbnailSize);
  jpeg_start_decompress(&cinfo);
  row.resize(std::size_t{cinfo.output_width} * cinfo.output_components);
  out.start(cinfo.output_width, cinfo.output_height, cinfo.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, rows, 1);
    out.take(row.data(), row.size());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The floor's PNG decode: libpng to 8-bit samples at full size (PNG has no shrink on load).
bool decode_png(std::FILE* file, std::vector<png_byte>& row, Decoded& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  const png_uint_32 height = png_get_image_height(png, info);
  out.start(png_get_image_width(png, info), height, png_get_channels(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row.data(), nullptr);
      if (pass + 1 == passes) out.take(row.data(), row.size());
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The thumbnail floor's remainder: the decoded picture resized to fit the thumbnail size
// and encoded as the import encodes, into memory.
bool resize_and_encode(const Decoded& d) {
  using vips::VImage;
  const double scale =
      double(services::importer::kImportThumbnailSize) / std::max(d.width, d.height);
  VImage image =
      VImage::new_from_memory(const_cast<unsigned char*>(d.pixels.data()), d.pixels.size(), d.width,
                              d.height, d.bands, VIPS_FORMAT_UCHAR);
  if (scale < 1) image = image.resize(scale);
  VipsBlob* blob = image.webpsave_buffer(
      VImage::option()->set("lossless", true)->set("effort", 0)->set("Q", 0)->set("strip", true));
  vips_area_unref(VIPS_AREA(blob));
  return true;
}

bool decode_floor(const fs::path& file, bool thumbnail) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  thread_local std::vector<unsigned char> row;
  thread_local Decoded decoded;
  decoded.keep = thumbnail;
  const bool ok =
      file.extension() == ".png" ? decode_png(f, row, decoded) : decode_jpeg(f, row, decoded);
  std::fclose(f);
  return ok && (!thumbnail || resize_and_encode(decoded));
}

// Imports `files` into a fresh library under `library_root`; the files/s, or 0 when the
// library cannot be set up or a file is not imported.
double import_rate(const fs::path& library_root, const fs::path& media,
                   const std::vector<fs::path>& files, unsigned threads) {
  fs::remove_all(library_root);
  fs::create_directories(library_root);
  auto library = db::open_library(library_root, "Local Library");
  if (!library) {
    fmt::print("cannot open the library: {}\n", library.error().message);
    return 0;
  }
  std::int64_t directory_id = 0;
  {
    auto conn = (*library)->pool->get();
    if (!conn ||
        !(*conn)->execute("INSERT INTO watch_directories (path) VALUES (?1)", media.string())) {
      fmt::print("cannot add the watched directory\n");
      return 0;
    }
    directory_id = (*conn)->last_insert_rowid();
  }
  std::atomic<std::size_t> imported{0};
  services::BroadcastChannel no_listener;
  const auto start = Steady::now();
  parallel_for(files.size(), threads, [&](std::size_t i) {
    auto r = services::importer::import_file(no_listener, **library, files[i].string(),
                                             directory_id, /*fast_import=*/false);
    if (r && r->status == services::importer::ImportStatus::Imported) ++imported;
  });
  const double rate = files.size() / seconds_since(start);
  if (imported != files.size()) {
    fmt::print("only {} of {} files imported\n", imported.load(), files.size());
    return 0;
  }
  return rate;
}

double floor_rate(const std::vector<fs::path>& files, unsigned threads, bool thumbnail) {
  std::atomic<std::size_t> decoded{0};
  const auto start = Steady::now();
  parallel_for(files.size(), threads, [&](std::size_t i) {
    if (decode_floor(files[i], thumbnail)) ++decoded;
    if (thumbnail) vips_thread_shutdown();
  });
  const double rate = files.size() / seconds_since(start);
  if (decoded != files.size()) {
    fmt::print("only {} of {} files decoded\n", decoded.load(), files.size());
    return 0;
  }
  return rate;
}

// The process's CPU time so far (user and system, all threads), in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

void effort_sweep(const std::vector<fs::path>& files) {
  // A sample of each kind, fitted to 400 px as a thumbnail would be.
  std::vector<vips::VImage> thumbs;
  for (std::size_t i = 0; i < files.size() && thumbs.size() < 40; i += files.size() / 40 + 1) {
    thumbs.push_back(vips::VImage::thumbnail(files[i].c_str(), 400).copy_memory());
  }
  fmt::print("\nlossless WebP encoder sweep over {} thumbnails of 400 px (best of 3 rounds):\n",
             thumbs.size());
  fmt::print("  effort  quality  ms/thumbnail  bytes/thumbnail\n");
  // Every effort at libvips' default quality, then the lowest effort at lower qualities: in
  // lossless mode the quality sets how hard libwebp searches for matches.
  std::vector<std::pair<int, int>> settings;
  for (int effort = 0; effort <= 6; ++effort) settings.emplace_back(effort, 75);
  for (int quality : {50, 25, 0}) settings.emplace_back(0, quality);
  for (const auto& [effort, quality] : settings) {
    std::size_t bytes = 0;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      bytes = 0;
      const auto start = Steady::now();
      for (auto& t : thumbs) {
        VipsBlob* blob = t.webpsave_buffer(vips::VImage::option()
                                               ->set("lossless", true)
                                               ->set("effort", effort)
                                               ->set("Q", quality));
        size_t len = 0;
        vips_blob_get(blob, &len);
        bytes += len;
        vips_area_unref(VIPS_AREA(blob));
      }
      best = std::min(best, seconds_since(start));
    }
    fmt::print("  {:6}  {:7}  {:12.2f}  {:15}\n", effort, quality, best * 1000 / thumbs.size(),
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
    if (arg == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--sweep") o.sweep = std::atoi(argv[i + 1]) != 0;
    if (arg == "--keep") o.keep = argv[i + 1];
  }
  services::importer::ensure_vips_started();
  const unsigned threads = thread_count();
  const fs::path root =
      o.keep.empty() ? fs::temp_directory_path() / fmt::format("varnica-bench-{}", ::getpid())
                     : o.keep;
  const fs::path media = root / "media";
  fs::create_directories(media);
  const auto files = generate(media, o, threads);

  struct Set {
    const char* name;
    std::vector<fs::path> files;
    std::vector<double> ours, floor, thumb;              // files/s
    std::vector<double> ours_cpu, floor_cpu, thumb_cpu;  // CPU ms per file
  };
  std::vector<Set> sets(3);
  sets[0].name = "JPEG 4000x3000";
  sets[1].name = "PNG 1024x1024";
  sets[2].name = "all";
  for (const auto& f : files) {
    sets[f.extension() == ".png" ? 1 : 0].files.push_back(f);
    sets[2].files.push_back(f);
  }
  fmt::print("\n{} cores, {} threads, load {:.1f}; {} rounds, the import and the floors in turn\n",
             std::thread::hardware_concurrency(), threads, load_average(), o.rounds);
  for (int round = 0; round < o.rounds; ++round) {
    for (auto& set : sets) {
      if (set.files.empty()) continue;
      double cpu = cpu_seconds();
      set.ours.push_back(import_rate(root / "library", media, set.files, threads));
      set.ours_cpu.push_back((cpu_seconds() - cpu) * 1000 / set.files.size());
      cpu = cpu_seconds();
      set.floor.push_back(floor_rate(set.files, threads, false));
      set.floor_cpu.push_back((cpu_seconds() - cpu) * 1000 / set.files.size());
      cpu = cpu_seconds();
      set.thumb.push_back(floor_rate(set.files, threads, true));
      set.thumb_cpu.push_back((cpu_seconds() - cpu) * 1000 / set.files.size());
    }
  }
  // The median of the rounds: the machine is shared, and one busy moment should not decide.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // CPU time per file beside the rates: on a loaded machine it moves less than wall time.
  // "decode" is the bare decode floor, "thumb" the decode with the resize and encode.
  fmt::print("  {:16} {:>10} {:>10} {:>10} {:>8} {:>8}   {:>10} {:>10} {:>10} {:>8} {:>8}\n",
             "files", "import/s", "decode/s", "thumb/s", "vs dec", "vs thumb", "import ms",
             "decode ms", "thumb ms", "x dec", "x thumb");
  for (const auto& set : sets) {
    if (set.files.empty()) continue;
    const double ours = median(set.ours), floor = median(set.floor), thumb = median(set.thumb);
    const double ours_cpu = median(set.ours_cpu), floor_cpu = median(set.floor_cpu),
                 thumb_cpu = median(set.thumb_cpu);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    fmt::print(
        "  {:16} {:10.1f} {:10.1f} {:10.1f} {:7.2f}x {:7.2f}x   {:10.1f} {:10.1f} {:10.1f} "
        "{:7.2f}x {:7.2f}x\n",
        set.name, ours, floor, thumb, ratio(ours, floor), ratio(ours, thumb), ours_cpu, floor_cpu,
        thumb_cpu, ratio(ours_cpu, floor_cpu), ratio(ours_cpu, thumb_cpu));
  }
  fmt::print("(rates: import/floor, higher is better; CPU: import/floor, aim under 1.5x thumb)\n");
  fmt::print("load after: {:.1f}\n", load_average());

  if (o.sweep) effort_sweep(files);
  if (o.keep.empty()) fs::remove_all(root);
  return 0;
}
