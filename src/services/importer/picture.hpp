// A decoded picture and its resampling by area averaging. The resampler also takes a
// picture row by row, top to bottom, so a decoder can feed it without the whole source
// picture ever being in memory; both ways give the same pixels. Plain values; one
// resampler belongs to one thread at a time.
#pragma once
#include "services/importer/file_identity.hpp"

#include <cstdint>
#include <deque>
#include <vector>

namespace varnica::services::importer {

// A decoded picture: 8-bit samples, interleaved, row by row; 1 channel (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGBA).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;

  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// The size that fits width x height into size x size with the aspect ratio kept (each side
// rounded half away from zero, at least 1). Small pictures are enlarged.
Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Resamples by area averaging where a side shrinks and by linear interpolation where it grows.
Picture resample(const Picture& picture, std::uint32_t width, std::uint32_t height);

// The picture as shown upright under the EXIF orientation (1 to 8), as libvips'
// autorotation turns it; itself for 1 or a value out of range.
Picture upright(Picture picture, int orientation);

// Resamples a source of src_width x src_height fed one row at a time. Holds only the few
// source rows (already resampled across) that the output rows still need.
class RowResampler {
 public:
  RowResampler(std::uint32_t src_width, std::uint32_t src_height, int channels, std::uint32_t width,
               std::uint32_t height);

  // Takes the next source row (src_width * channels samples).
  void add_row(const std::uint8_t* row);
  // The output; complete once every source row was added.
  Picture finish() &&;

 private:
  struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
  };
  static std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst);
  void emit_ready_rows();

  std::uint32_t src_width_;
  int channels_;
  std::vector<Taps> xs_;
  std::vector<Taps> ys_;
  std::deque<std::vector<float>> rows_;  // source rows rows_first_ .. rows_first_ + size - 1
  std::vector<std::vector<float>> spare_rows_;  // rows no longer needed, reused for new ones
  std::uint32_t rows_first_ = 0;
  std::uint32_t next_out_ = 0;
  std::vector<float> acc_;
  Picture out_;
};

}  // namespace varnica::services::importer
