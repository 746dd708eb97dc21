#include "services/importer/picture.hpp"

#include <algorithm>
#include <cmath>

namespace varnica::services::importer {
namespace {

// Rounds half away from zero and clamps, as std::lround and a clamp would, without the
// library call: it runs once per output sample. v - trunc(v) is exact for v below 2^23.
std::uint8_t to_sample(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const auto whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// One source row resampled across into `out` (width * C values). Each output sample adds its
// taps in tap order, from zero, so the float sums are the same for any loop nesting.
template <int C, class Taps>
void resample_across(const std::vector<Taps>& xs, const std::uint8_t* src, float* out) {
  for (const Taps& t : xs) {
    float acc[C] = {};
    const std::uint8_t* p = src + static_cast<std::size_t>(t.first) * C;
    for (const float weight : t.weights) {
      for (int k = 0; k < C; ++k) acc[k] += weight * p[k];
      p += C;
    }
    for (int k = 0; k < C; ++k) out[k] = acc[k];
    out += C;
  }
}

}  // namespace

Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  const double ratio =
      std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

std::vector<RowResampler::Taps> RowResampler::make_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Taps& t = taps[i];
    if (dst < src) {
      // The output pixel covers [start, end) of the source; each source pixel counts with
      // the part of it that lies inside.
      const double start = i * scale;
      const double end = std::min<double>((i + 1) * scale, src);
      const auto j0 = static_cast<std::uint32_t>(std::floor(start));
      const auto j1 = std::min(src, static_cast<std::uint32_t>(std::ceil(end)));
      t.first = j0;
      for (std::uint32_t j = j0; j < j1; ++j) {
        const double cover = std::min<double>(end, j + 1) - std::max<double>(start, j);
        t.weights.push_back(static_cast<float>(cover / (end - start)));
      }
    } else {
      // Enlarging: interpolate between the two nearest source pixel centres.
      double x = (i + 0.5) * scale - 0.5;
      x = std::clamp(x, 0.0, static_cast<double>(src - 1));
      const auto j0 = static_cast<std::uint32_t>(std::floor(x));
      const double f = x - j0;
      t.first = j0;
      t.weights.push_back(static_cast<float>(1.0 - f));
      if (j0 + 1 < src && f > 0) t.weights.push_back(static_cast<float>(f));
    }
  }
  return taps;
}

RowResampler::RowResampler(std::uint32_t src_width, std::uint32_t src_height, int channels,
                           std::uint32_t width, std::uint32_t height)
    : src_width_(src_width),
      channels_(channels),
      xs_(make_taps(src_width, width)),
      ys_(make_taps(src_height, height)),
      acc_(static_cast<std::size_t>(width) * channels),
      out_{width, height, channels,
           std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * channels)} {}

void RowResampler::add_row(const std::uint8_t* src) {
  std::vector<float> row;
  if (!spare_rows_.empty()) {
    row = std::move(spare_rows_.back());
    spare_rows_.pop_back();
  }
  row.resize(static_cast<std::size_t>(out_.width) * channels_);
  switch (channels_) {
    case 1: resample_across<1>(xs_, src, row.data()); break;
    case 2: resample_across<2>(xs_, src, row.data()); break;
    case 3: resample_across<3>(xs_, src, row.data()); break;
    default: resample_across<4>(xs_, src, row.data()); break;
  }
  rows_.push_back(std::move(row));
  emit_ready_rows();
}

void RowResampler::emit_ready_rows() {
  const std::uint32_t have_end = rows_first_ + static_cast<std::uint32_t>(rows_.size());
  while (next_out_ < out_.height) {
    const Taps& t = ys_[next_out_];
    if (t.first + t.weights.size() > have_end) break;
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    for (std::size_t w = 0; w < t.weights.size(); ++w) {
      const std::vector<float>& row = rows_[t.first + w - rows_first_];
      const float weight = t.weights[w];
      for (std::size_t i = 0; i < acc_.size(); ++i) acc_[i] += weight * row[i];
    }
    std::uint8_t* dst = out_.pixels.data() + next_out_ * acc_.size();
    for (std::size_t i = 0; i < acc_.size(); ++i) dst[i] = to_sample(acc_[i]);
    ++next_out_;
  }
  // Rows before the next output row's first tap are needed no more (taps only move down).
  const std::uint32_t keep_from = next_out_ < out_.height ? ys_[next_out_].first : have_end;
  while (!rows_.empty() && rows_first_ < keep_from) {
    spare_rows_.push_back(std::move(rows_.front()));
    rows_.pop_front();
    ++rows_first_;
  }
}

Picture RowResampler::finish() && {
  return std::move(out_);
}

Picture resample(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  if (width == picture.width && height == picture.height) return picture;
  RowResampler resampler(picture.width, picture.height, picture.channels, width, height);
  const std::size_t stride = static_cast<std::size_t>(picture.width) * picture.channels;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    resampler.add_row(picture.pixels.data() + y * stride);
  }
  return std::move(resampler).finish();
}

Picture upright(Picture picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  // Orientations 2 to 8: the stored pixel shown at (x, y) is (y, x) when transposed, then
  // mirrored.
  struct Turn {
    bool transpose, mirror_x, mirror_y;
  };
  static constexpr Turn kTurns[] = {{false, true, false}, {false, true, true}, {false, false, true},
                                    {true, false, false}, {true, false, true}, {true, true, true},
                                    {true, true, false}};
  const Turn turn = kTurns[orientation - 2];
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  Picture out{turn.transpose ? picture.height : picture.width,
              turn.transpose ? picture.width : picture.height,
              picture.channels,
              {}};
  out.pixels.resize(picture.pixels.size());
  const auto channels = static_cast<std::size_t>(picture.channels);
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x, dst += channels) {
      std::size_t sx = turn.transpose ? y : x;
      std::size_t sy = turn.transpose ? x : y;
      if (turn.mirror_x) sx = w - 1 - sx;
      if (turn.mirror_y) sy = h - 1 - sy;
      const std::uint8_t* src = picture.pixels.data() + (sy * w + sx) * channels;
      std::copy(src, src + channels, dst);
    }
  }
  return out;
}

}  // namespace varnica::services::importer
