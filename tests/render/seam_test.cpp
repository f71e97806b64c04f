// The swirl ends at its radius without a step: a float picture whose colour is
// its own pixel position shows, after the render, where each pixel was taken from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

// 800 x 800, centre (400, 400), radius 30 % of the diagonal (339.4 pixels),
// 720 degrees: every pixel within the radius next to one beyond it is taken
// from less than 0.05 pixels away from itself, and everything beyond the
// radius is the input, bit for bit.
TEST(Seam, TheSourcePositionIsContinuousAcrossTheRadius) {
  constexpr int32_t size = 800;
  constexpr double centre = 400, radius = 0.3 * size * 1.4142135623730951;
  auto host = MakeHost({720, 30, centre, centre}, 0);
  host->SetEdgeMode(sim::EdgeMode::Clamp);
  sim::World input(size, size, sim::PixelDepth::Float);
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      input.at<PixelFloat>(x, y) = PixelFloat{1.0f, static_cast<float>(x), static_cast<float>(y), 0.0f};
    }
  }
  sim::World output(size, size, sim::PixelDepth::Float);
  ASSERT_EQ(RenderFrame(*host, Mode::Render, input, output).code, ErrNone);

  auto untouched = [&](int32_t x, int32_t y) {
    return std::memcmp(&input.at<PixelFloat>(x, y), &output.at<PixelFloat>(x, y), sizeof(PixelFloat)) == 0;
  };
  auto beyond = [&](int32_t x, int32_t y) { return std::hypot(x - centre, y - centre) > radius; };
  double largestJump = 0;
  int pairs = 0;
  for (int32_t y = 1; y + 1 < size; ++y) {
    for (int32_t x = 1; x + 1 < size; ++x) {
      if (beyond(x, y)) {
        EXPECT_TRUE(untouched(x, y)) << x << ", " << y;
        continue;
      }
      if (!(beyond(x - 1, y) || beyond(x + 1, y) || beyond(x, y - 1) || beyond(x, y + 1))) continue;
      // Its neighbour beyond the radius is taken from its own place.
      const PixelFloat& taken = output.at<PixelFloat>(x, y);
      largestJump = std::max(largestJump, std::hypot(double{taken.red} - x, double{taken.green} - y));
      ++pairs;
    }
  }
  EXPECT_GT(pairs, 1000);
  EXPECT_LT(largestJump, 0.05);
}

}  // namespace
}  // namespace velko::render_test
