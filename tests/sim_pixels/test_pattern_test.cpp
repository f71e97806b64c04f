/*
 * Draws the same picture at three depths, brings the channels to a common 0 to 1 scale and
 * compares them pixel by pixel, then checks that degenerate sizes keep their dimensions.
 */
#include "sim/engine/test_pattern.h"

#include <gtest/gtest.h>

namespace velko::sim {
namespace {

TEST(TestPattern, IsDeterministicAndTheSamePictureAtEveryDepth) {
  const World eight = MakeTestPattern(70, 50, PixelDepth::Eight);
  EXPECT_TRUE(SamePixels(eight, MakeTestPattern(70, 50, PixelDepth::Eight)));
  const World sixteen = MakeTestPattern(70, 50, PixelDepth::Sixteen);
  const World floating = MakeTestPattern(70, 50, PixelDepth::Float);
  int transparent = 0, halfTransparent = 0, opaque = 0;
  for (int32_t y = 0; y < 50; ++y) {
    for (int32_t x = 0; x < 70; ++x) {
      const Pixel8 p = eight.at<Pixel8>(x, y);
      const Pixel16 q = sixteen.at<Pixel16>(x, y);
      const PixelFloat f = floating.at<PixelFloat>(x, y);
      // Same picture within each depth's rounding.
      EXPECT_NEAR(q.red / 65535.0, p.red / 255.0, 0.5 / 255) << x << ", " << y;
      // Rounding to 8 bits moves a value by at most half a step: 0.25 * 255 = 63.75 is stored as
      // 64, which reads back as 0.25098, inside 0.5 / 255.
      EXPECT_NEAR(f.blue, p.blue / 255.0, 0.5 / 255) << x << ", " << y;
      // Alpha is held against the 16-bit world, so this tolerance is 257 times tighter than the
      // one above.
      EXPECT_NEAR(f.alpha, q.alpha / 65535.0, 0.5 / 65535) << x << ", " << y;
      transparent += p.alpha == 0;
      halfTransparent += p.alpha == 128;
      opaque += p.alpha == 255;
    }
  }
  EXPECT_GT(transparent, 0);
  EXPECT_GT(halfTransparent, 0);
  // More than 1750 of the 3500 pixels must be opaque.
  EXPECT_GT(opaque, 70 * 50 / 2);
}

TEST(TestPattern, DrawsAnySize) {
  for (const auto& [width, height] : {std::pair{0, 0}, {1, 1}, {1, 300}, {300, 1}}) {
    const World world = MakeTestPattern(width, height, PixelDepth::Float);
    EXPECT_EQ(world.width(), width);
    EXPECT_EQ(world.height(), height);
  }
}

}  // namespace
}  // namespace velko::sim
