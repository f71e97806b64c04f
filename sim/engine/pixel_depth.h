// The three pixel depths of the host's worlds and what depends on them outside
// the module: one row of traits per pixel type, and WithPixelType, the one
// switch that turns a depth into its pixel type. Code written once for every
// depth reads these instead of switching on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "host/types.h"

namespace velko::sim {

// The value is the bits of one channel, as the tools take it (--depth 8|16|32).
enum class PixelDepth { Eight = 8, Sixteen = 16, Float = 32 };
inline constexpr std::array<PixelDepth, 3> AllPixelDepths = {PixelDepth::Eight, PixelDepth::Sixteen, PixelDepth::Float};

template <class Pixel>
struct PixelTraits;
template <>
struct PixelTraits<Pixel8> {
  static constexpr PixelDepth depth = PixelDepth::Eight;
  static constexpr FourCharCode format = PixelFormat8;
  static constexpr const char* name = "8";
  static constexpr double white = 255.0;  // a channel at full intensity
};
template <>
struct PixelTraits<Pixel16> {
  static constexpr PixelDepth depth = PixelDepth::Sixteen;
  static constexpr FourCharCode format = PixelFormat16;
  static constexpr const char* name = "16";
  static constexpr double white = 65535.0;
};
template <>
struct PixelTraits<PixelFloat> {
  static constexpr PixelDepth depth = PixelDepth::Float;
  static constexpr FourCharCode format = PixelFormatFloat;
  static constexpr const char* name = "Float";
  static constexpr double white = 1.0;
};

// The type of one channel: uint8_t, uint16_t or float.
template <class Pixel>
using ChannelOf = decltype(Pixel::alpha);

template <class Pixel>
inline constexpr FourCharCode PixelFormatOf = PixelTraits<Pixel>::format;

// Calls action(Pixel{}) with the pixel type of depth and returns what it
// returns. Throws std::invalid_argument for a value that is none of the three.
template <class Action>
decltype(auto) WithPixelType(PixelDepth depth, Action&& action) {
  switch (depth) {
    case PixelDepth::Eight:
      return action(Pixel8{});
    case PixelDepth::Sixteen:
      return action(Pixel16{});
    case PixelDepth::Float:
      return action(PixelFloat{});
  }
  throw std::invalid_argument("unknown pixel depth");
}

// The pixel type of a depth known at compile time.
template <PixelDepth depth>
using PixelOf = std::conditional_t<depth == PixelDepth::Eight, Pixel8,
                                   std::conditional_t<depth == PixelDepth::Sixteen, Pixel16, PixelFloat>>;
static_assert(PixelTraits<PixelOf<PixelDepth::Eight>>::depth == PixelDepth::Eight);
static_assert(PixelTraits<PixelOf<PixelDepth::Sixteen>>::depth == PixelDepth::Sixteen);
static_assert(PixelTraits<PixelOf<PixelDepth::Float>>::depth == PixelDepth::Float);

// Inline, since worlds are checked with them on every sample.
// Throw std::invalid_argument for a value that is none of the three depths.
inline FourCharCode PixelFormatOfDepth(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::format; });
}
inline int64_t BytesPerPixel(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return static_cast<int64_t>(sizeof pixel); });
}
inline double WhiteOf(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::white; });
}
// "8", "16", "Float", as test and benchmark names show a depth.
inline const char* DepthName(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::name; });
}

// Empty for a code or a number of bits that is none of the three depths.
inline std::optional<PixelDepth> DepthOfPixelFormat(FourCharCode format) {
  for (const PixelDepth depth : AllPixelDepths) {
    if (PixelFormatOfDepth(depth) == format) return depth;
  }
  return std::nullopt;
}
inline std::optional<PixelDepth> DepthOfBits(int64_t bits) {
  for (const PixelDepth depth : AllPixelDepths) {
    if (static_cast<int64_t>(depth) == bits) return depth;
  }
  return std::nullopt;
}

}  // namespace velko::sim
