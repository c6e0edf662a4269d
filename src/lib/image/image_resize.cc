/*
 * Produces the 8-bit grey or RGB pixels of a decoded picture at a requested size, and works out
 * what size fits given bounds. Resizing is a separable Lanczos filter: weights are computed once
 * per output column and once per output row, the picture is filtered across into floats, and those
 * are filtered down into bytes. At an unchanged size the samples are only converted. Alpha is left
 * out in both cases, without blending.
 */
#include "lib/image/image_resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace torvane {
namespace {

// The kernel is 1 at its centre, 0 from a distance of 3 on, and negative in places between. The
// early return near zero avoids 0 / 0.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each destination index, the source span and its weights (normalised to sum 1).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `window` per destination index
  // Room reserved per destination index; only the first `count` weights of each slot are used.
  std::size_t window = 0;
};

// Shrinking widens the kernel by the scale so that every source sample still counts; enlarging
// keeps it at 3 samples each side. From 400 to 100 the scale is 4, the support 12 and the window
// 26. Index 0 has its centre at 2, so its span is cut at the left edge to samples 0 to 13.
// `destination` must not be 0, as the scale divides by it.
Taps make_taps(std::uint32_t source, std::uint32_t destination) {
  const double scale = static_cast<double>(source) / destination;
  const double stretch = std::max(1.0, scale);
  const double support = 3.0 * stretch;
  Taps taps;
  taps.window = static_cast<std::size_t>(std::ceil(support * 2.0)) + 2;
  taps.first.resize(destination);
  taps.count.resize(destination);
  taps.weights.assign(taps.window * destination, 0.0f);
  for (std::uint32_t i = 0; i < destination; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto low = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto high = std::min<std::int64_t>(source, static_cast<std::int64_t>(std::ceil(centre + support)));
    std::vector<double> w;
    double sum = 0.0;
    for (std::int64_t j = low; j < high && w.size() < taps.window; ++j) {
      const double value = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(value);
      sum += value;
    }
    taps.first[i] = static_cast<std::uint32_t>(low);
    taps.count[i] = static_cast<std::uint32_t>(w.size());
    // Dividing by the sum makes up for taps cut off at the edges, which would otherwise darken the
    // border.
    for (std::size_t k = 0; k < w.size(); ++k) {
      taps.weights[i * taps.window + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
    }
  }
  return taps;
}

// The source's value of output channel `k` (grey takes channel 0, RGB the first three).
template <class T>
const T* samples(const DecodedImage& image) {
  return reinterpret_cast<const T*>(image.data.get());
}

template <class T>
std::uint8_t to_u8(T value) {
  // 257 is 65535 / 255, and adding 128 rounds to nearest: 65535 gives 255, 32768 gives 128, 128
  // gives 0 and 129 gives 1.
  if constexpr (sizeof(T) == 2) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(value) + 128) / 257);
  } else {
    return value;
  }
}

template <class T>
JpegPixels convert(const DecodedImage& image, int out_channels) {
  JpegPixels out{image.width, image.height, out_channels, {}};
  const std::size_t pixels = std::size_t{image.width} * image.height;
  out.pixels.resize(pixels * out_channels);
  const T* in = samples<T>(image);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  for (std::size_t p = 0; p < pixels; ++p) {
    // The source advances by its own channel count and the output by `out_channels`, which steps
    // over an alpha sample.
    for (int k = 0; k < out_channels; ++k) dst[p * out_channels + k] = to_u8(in[p * image.channels + k]);
  }
  return out;
}

template <class T>
JpegPixels resample(const DecodedImage& image, int out_channels, std::uint32_t width, std::uint32_t height) {
  const Taps across = make_taps(image.width, width);
  const Taps down = make_taps(image.height, height);
  const T* in = samples<T>(image);
  const std::size_t in_stride = std::size_t{image.width} * image.channels;
  const std::size_t mid_stride = std::size_t{width} * out_channels;
  // Only the source rows some output row needs are filtered across.
  std::vector<float> mid(mid_stride * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const T* row = in + y * in_stride;
    float* out = mid.data() + y * mid_stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[x * across.window];
      const T* first = row + std::size_t{across.first[x]} * image.channels;
      for (int k = 0; k < out_channels; ++k) {
        float sum = 0.0f;
        for (std::uint32_t t = 0; t < across.count[x]; ++t) sum += w[t] * static_cast<float>(first[t * image.channels + k]);
        // Kept as an unrounded float: the negative weights can push a value below 0 or above the
        // sample range, and clamping here would distort the second pass.
        out[x * out_channels + k] = sum;
      }
    }
  }
  // Brings 16-bit sums to the byte range, so 65535 becomes 255.
  const float to_byte = sizeof(T) == 2 ? 1.0f / 257.0f : 1.0f;
  JpegPixels result{width, height, out_channels, std::string(mid_stride * height, '\0')};
  auto* dst = reinterpret_cast<std::uint8_t*>(result.pixels.data());
  std::vector<float> sums(mid_stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    const float* w = &down.weights[y * down.window];
    for (std::uint32_t t = 0; t < down.count[y]; ++t) {
      const float* row = mid.data() + (std::size_t{down.first[y]} + t) * mid_stride;
      // Whole rows are added up one after another, so memory is walked in order rather than column
      // by column.
      for (std::size_t i = 0; i < mid_stride; ++i) sums[i] += w[t] * row[i];
    }
    for (std::size_t i = 0; i < mid_stride; ++i) {
      // Rounding comes before the clamp, and the clamp before the cast, so an overshoot such as
      // 260.3 ends at 255 instead of wrapping.
      dst[y * mid_stride + i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[i] * to_byte), 0L, 255L));
    }
  }
  return result;
}

}  // namespace

// Never enlarges: a picture within both bounds, or with an empty side, keeps its size. Otherwise
// both sides are truncated at the tighter ratio, and the smaller ratio those whole numbers give
// scales the original again. For 1000 by 333 within 500 by 500, the first step gives 500 by 166;
// 166 / 333 is then the smaller ratio, and the result is 498 by 166.
std::pair<std::uint32_t, std::uint32_t> fit_image_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_width,
                                                       std::uint32_t max_height) {
  if (w == 0 || h == 0 || (w <= max_width && h <= max_height)) return {w, h};
  const float r = std::min(static_cast<float>(max_width) / static_cast<float>(w),
                           static_cast<float>(max_height) / static_cast<float>(h));
  const auto m = static_cast<std::uint32_t>(static_cast<float>(w) * r);
  const auto l = static_cast<std::uint32_t>(r * static_cast<float>(h));
  if (m == w && l == h) return {w, h};
  const double s = std::min(static_cast<double>(m) / w, static_cast<double>(l) / h);
  const auto side = [s](std::uint32_t v) {
    // The lower bound of 1 keeps a very thin picture from losing a side altogether.
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(v) * s)));
  };
  return {side(w), side(h)};
}

JpegPixels jpeg_pixels(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  // One or two channels mean grey, the second being alpha; three or four mean RGB.
  const int out_channels = image.channels <= 2 ? 1 : 3;
  const bool same = width == image.width && height == image.height;
  if (image.bytes_per_sample == 2) {
    return same ? convert<std::uint16_t>(image, out_channels) : resample<std::uint16_t>(image, out_channels, width, height);
  }
  return same ? convert<std::uint8_t>(image, out_channels) : resample<std::uint8_t>(image, out_channels, width, height);
}

}  // namespace torvane
