// Small worlds with known pixels, and a brute-force area average to hold the
// samplers to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/records.h"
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

// The alpha-weighted average over [x - xr, x + xr] x [y - yr, y + yr] (pixels,
// integer coordinates at pixel centres), pixel by pixel.
template <class Pixel>
Average ReferenceAverage(const World& world, double x, double y, double xr, double yr) {
  const double left = x + 0.5 - xr, right = x + 0.5 + xr, top = y + 0.5 - yr, bottom = y + 0.5 + yr;
  double alpha = 0, red = 0, green = 0, blue = 0;
  for (int32_t j = 0; j < world.height(); ++j) {
    const double down = std::max(0.0, std::min<double>(bottom, j + 1) - std::max<double>(top, j));
    if (down == 0) continue;
    for (int32_t i = 0; i < world.width(); ++i) {
      const double across = std::max(0.0, std::min<double>(right, i + 1) - std::max<double>(left, i));
      if (across == 0) continue;
      const Pixel& p = world.at<Pixel>(i, j);
      const double a = static_cast<double>(p.alpha) * across * down;
      alpha += a;
      red += a * static_cast<double>(p.red);
      green += a * static_cast<double>(p.green);
      blue += a * static_cast<double>(p.blue);
    }
  }
  if (alpha == 0) return Average{0, 0, 0, 0};
  return Average{alpha / ((2 * xr) * (2 * yr)), red / alpha, green / alpha, blue / alpha};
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
