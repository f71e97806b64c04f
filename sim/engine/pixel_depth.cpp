/*
 * Answers each depth question through WithPixelType's one switch, and finds the way back from a
 * format code or a bit count by trying AllPixelDepths in turn.
 */
#include "sim/engine/pixel_depth.h"

namespace velko::sim {

FourCharCode PixelFormatOfDepth(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::format; });
}

int64_t BytesPerPixel(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return static_cast<int64_t>(sizeof pixel); });
}

double WhiteOf(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::white; });
}

const char* DepthName(PixelDepth depth) {
  return WithPixelType(depth, [](auto pixel) { return PixelTraits<decltype(pixel)>::name; });
}

std::optional<PixelDepth> DepthOfPixelFormat(FourCharCode format) {
  for (const PixelDepth depth : AllPixelDepths) {
    // Comparing with the forward lookup keeps both directions in step with the same traits.
    if (PixelFormatOfDepth(depth) == format) return depth;
  }
  return std::nullopt;
}

std::optional<PixelDepth> DepthOfBits(int64_t bits) {
  for (const PixelDepth depth : AllPixelDepths) {
    // The enumerators are the bit counts: 16 finds Sixteen, 10 finds nothing.
    if (static_cast<int64_t>(depth) == bits) return depth;
  }
  return std::nullopt;
}

}  // namespace velko::sim
