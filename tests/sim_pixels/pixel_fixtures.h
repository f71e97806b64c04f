// Small worlds with known pixels, and a brute-force area average to hold the
// samplers to.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/records.h"
#include "sim/engine/edge_mode.h"
#include "sim/engine/footprint_weights.h"
#include "sim/engine/world.h"

namespace velko::sim::testing {

template <class Pixel>
struct DepthOf;
template <>
struct DepthOf<Pixel8> {
  static constexpr PixelDepth depth = PixelDepth::Eight;
  static constexpr double white = 255.0;
};
template <>
struct DepthOf<Pixel16> {
  static constexpr PixelDepth depth = PixelDepth::Sixteen;
  static constexpr double white = 65535.0;
};
template <>
struct DepthOf<PixelFloat> {
  static constexpr PixelDepth depth = PixelDepth::Float;
  static constexpr double white = 1.0;
};

// Deterministic noise: every channel a pseudo-random value in 0..white, with
// about one pixel in five fully transparent (carrying a bright colour that must
// never show) and float values now and then beyond 0..1.
template <class Pixel>
World NoiseWorld(int32_t width, int32_t height, uint32_t seed = 1) {
  using Channel = decltype(Pixel::alpha);
  World world(width, height, DepthOf<Pixel>::depth, 12);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
  };
  auto channel = [&](double unit) {
    if constexpr (std::is_floating_point_v<Channel>) {
      return static_cast<Channel>(unit * 1.5 - 0.25);
    } else {
      return static_cast<Channel>(unit * DepthOf<Pixel>::white + 0.5);
    }
  };
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      Pixel& pixel = world.at<Pixel>(x, y);
      const bool transparent = next() < 0.2;
      pixel.alpha = transparent ? Channel{} : channel(next());
      pixel.red = transparent ? channel(1.0) : channel(next());
      pixel.green = channel(next());
      pixel.blue = channel(next());
    }
  }
  return world;
}

template <class Pixel>
World FilledWorld(int32_t width, int32_t height, const Pixel& value) {
  World world(width, height, DepthOf<Pixel>::depth);
  for (int32_t y = 0; y < height; ++y) std::fill_n(world.row<Pixel>(y), width, value);
  return world;
}

struct Average {
  double alpha, red, green, blue;
};

// The samplers' filter along one axis, worked out independently of the
// samplers' code: pixel i weighs the mean, over [i - c - h, i - c + h], of
// the unit tent max(0, 1 - |d|) (the tent itself when h is 0), with
// h = TaperPerExcessQuarters / 4 * (a - 5/8) for a half-width a beyond 5/8 pixel. The
// tent is linear between -1, 0 and 1, so each piece integrates exactly as its
// length times its value at its middle.
inline double ReferenceWeight(double offset, double halfWidth) {
  auto tent = [](double d) { return std::max(0.0, 1.0 - std::fabs(d)); };
  const double taper = std::max(0.0, halfWidth - static_cast<double>(TaperFreeHalfWidth) / 65536) *
                       static_cast<double>(TaperPerExcessQuarters) / 4.0;
  if (taper == 0.0) return tent(offset);
  const double from = offset - taper, to = offset + taper;
  double cuts[5] = {from, -1.0, 0.0, 1.0, to};
  std::sort(cuts, cuts + 5);
  double integral = 0.0;
  for (int k = 0; k < 4; ++k) {
    const double a = std::max(cuts[k], from), b = std::min(cuts[k + 1], to);
    if (b > a) integral += (b - a) * tent((a + b) / 2);
  }
  return integral / (2.0 * taper);
}

// The pixel an edge mode reads for pixel i of a line of size pixels; -1 for none.
inline int64_t ReferenceEdgePixel(int64_t i, int64_t size, EdgeMode edge) {
  if (edge == EdgeMode::Transparent) return i >= 0 && i < size ? i : -1;
  if (edge == EdgeMode::Clamp) return std::clamp<int64_t>(i, 0, size - 1);
  while (i < 0 || i >= size) i = i < 0 ? -1 - i : 2 * size - 1 - i;
  return i;
}

// The samplers' result at (x, y) for half-widths xr, yr (pixels, integer
// coordinates at pixel centres), pixel by pixel in double: alpha is the
// weighted alpha, colour the alpha-weighted colour. A float pixel holding a
// NaN or an infinity counts as transparent black.
template <class Pixel>
Average ReferenceAverage(const World& world, double x, double y, double xr, double yr,
                         EdgeMode edge = EdgeMode::Transparent) {
  double alpha = 0, red = 0, green = 0, blue = 0;
  const auto reach = [](double c, double r) {
    const double extent = 1.0 + std::max(0.0, r - 0.5) + 1.0;
    return std::pair{static_cast<int64_t>(std::floor(c - extent)), static_cast<int64_t>(std::ceil(c + extent))};
  };
  auto [top, bottom] = reach(y, yr);
  auto [left, right] = reach(x, xr);
  if (edge == EdgeMode::Transparent) {  // nothing to read outside
    top = std::max<int64_t>(top, 0), bottom = std::min<int64_t>(bottom, world.height() - 1);
    left = std::max<int64_t>(left, 0), right = std::min<int64_t>(right, world.width() - 1);
  }
  for (int64_t j = top; j <= bottom; ++j) {
    const double down = ReferenceWeight(static_cast<double>(j) - y, yr);
    const int64_t row = ReferenceEdgePixel(j, world.height(), edge);
    if (down == 0 || row < 0) continue;
    for (int64_t i = left; i <= right; ++i) {
      const double across = ReferenceWeight(static_cast<double>(i) - x, xr);
      const int64_t column = ReferenceEdgePixel(i, world.width(), edge);
      if (across == 0 || column < 0) continue;
      const Pixel& p = world.at<Pixel>(static_cast<int32_t>(column), static_cast<int32_t>(row));
      if (!(std::isfinite(static_cast<double>(p.alpha)) && std::isfinite(static_cast<double>(p.red)) &&
            std::isfinite(static_cast<double>(p.green)) && std::isfinite(static_cast<double>(p.blue)))) {
        continue;
      }
      const double a = static_cast<double>(p.alpha) * across * down;
      alpha += a;
      red += a * static_cast<double>(p.red);
      green += a * static_cast<double>(p.green);
      blue += a * static_cast<double>(p.blue);
    }
  }
  if (alpha == 0) return Average{0, 0, 0, 0};
  return Average{alpha, red / alpha, green / alpha, blue / alpha};
}

inline SampleParams SampleParamsFor(const World& world, Fixed xRadius, Fixed yRadius) {
  SampleParams params{};
  params.xRadius = xRadius;
  params.yRadius = yRadius;
  params.source = const_cast<EffectWorld*>(world.record());
  return params;
}

inline bool SameBytes(const auto& a, const auto& b) {
  static_assert(sizeof a == sizeof b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace velko::sim::testing
