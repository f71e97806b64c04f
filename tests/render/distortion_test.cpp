// The distortion through the host stand-in: the sampler calls of the worked
// setting, and the invariants that hold at every depth in both ways of
// rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

using sim::Op;
using sim::PixelDepth;

class DistortionTest : public ::testing::TestWithParam<std::tuple<PixelDepth, Mode>> {
 protected:
  PixelDepth depth() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
  void SetUp() override { ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error; }
};

double ConstantWeight(double) { return 1.0; }

// Output 640 x 480, centre (100, 50), radius 20 pixels (2.5 % of 800), 90
// degrees, a weighting function of 1 everywhere: every weight is 65536 and
// every anti-aliasing factor 32768. Row 50 from column 95 to 125 is rendered.
TEST_P(DistortionTest, WorkedSettingSamplerCalls) {
  auto host = MakeHost({90, 2.5, 100, 50}, 1);
  host->SetWeightFunction(ConstantWeight);
  host->SetTracePerPixelCalls(true);
  sim::World input = sim::MakeTestPattern(640, 480, depth());
  sim::World output(640, 480, depth());
  input.setExtent({95, 50, 126, 51});
  output.setExtent({95, 50, 126, 51});
  ASSERT_EQ(RenderFrame(*host, mode(), input, output).code, ErrNone);

  // One thread walks the row from left to right, and the affected pixels are
  // columns 95 to 120 (at most 20 pixels from the centre): the kth sampler call
  // is column 95 + k's.
  const std::vector<sim::CallEntry> samplerCalls = CallsOf(host->callLog(), AreaSampleOp(depth()));
  ASSERT_EQ(samplerCalls.size(), 26u);
  std::map<int32_t, sim::CallEntry> samplerCallByColumn;
  for (size_t k = 0; k < samplerCalls.size(); ++k) samplerCallByColumn[95 + static_cast<int32_t>(k)] = samplerCalls[k];
  const struct {
    int32_t column;
    double sourceX, sourceY;
  } cases[] = {
      {100, 100, 50},  // the centre samples the centre
      {110, 100, 40},
      {120, 100, 30},  // exactly at the radius
      {95, 100, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const sim::CallEntry& call = samplerCallByColumn[c.column];
    EXPECT_EQ(call.x, ToFixed(c.sourceX));
    EXPECT_EQ(call.y, ToFixed(c.sourceY));
    if (c.column == 110) {
      EXPECT_EQ(call.xRadius, 84240);  // pi/4 + 0.5 pixels
      EXPECT_EQ(call.yRadius, 84240);
      EXPECT_EQ(call.area, 433128);
    }
  }
}

// Byte-level view of one pixel of a world.
bool SamePixelBytes(const sim::World& a, const sim::World& b, int32_t x, int32_t y) {
  const int64_t bytes = sim::BytesPerPixel(a.depth());
  return std::memcmp(a.data() + y * a.rowBytes() + x * bytes, b.data() + y * b.rowBytes() + x * bytes,
                     static_cast<size_t>(bytes)) == 0;
}

// Centre (30.5, 20.25), radius 16 pixels (20 % of the 80-pixel diagonal):
// every pixel outside the box, or clearly beyond the radius, is the input's.
TEST_P(DistortionTest, PixelsOutsideTheBoxOrRadiusAreUntouched) {
  auto host = MakeHost({135, 20, 30.5, 20.25});
  sim::World input = sim::MakeTestPattern(64, 48, depth());
  sim::World output(64, 48, depth());
  ASSERT_EQ(RenderFrame(*host, mode(), input, output).code, ErrNone);
  int changed = 0;
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 64; ++x) {
      const bool outsideBox = x < 30 - 16 || x > 31 + 16 || y < 20 - 16 || y > 21 + 16;
      // The distance is measured a little short (at most 0.28 % and 1/16 pixel).
      const bool beyondRadius = std::hypot(x - 30.5, y - 20.25) > 16 * 1.003 + 0.0625;
      if (outsideBox || beyondRadius) {
        EXPECT_TRUE(SamePixelBytes(input, output, x, y)) << x << ", " << y;
      } else if (!SamePixelBytes(input, output, x, y)) {
        ++changed;
      }
    }
  }
  EXPECT_GT(changed, 300) << "the swirl changed the inside";
}

// Sampling a constant opaque picture inside the world gives that picture back.
// The samplers average in floating point, so an integer result may land one
// step below; float may differ in the last bits.
TEST_P(DistortionTest, ConstantOpaqueImageStaysConstant) {
  constexpr double IntegerTolerance = 1;
  constexpr double FloatTolerance = 1e-5;
  auto host = MakeHost({200, 18.75, 32, 24});  // 15 pixels: samples stay inside the 64 x 48 world
  sim::World input(64, 48, depth());
  sim::World output(64, 48, depth());
  const double tolerance = depth() == PixelDepth::Float ? FloatTolerance : IntegerTolerance;
  const auto check = [&](auto fill) {
    using Pixel = decltype(fill);
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 64; ++x) input.at<Pixel>(x, y) = fill;
    }
    ASSERT_EQ(RenderFrame(*host, mode(), input, output).code, ErrNone);
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 64; ++x) {
        const Pixel& got = output.at<Pixel>(x, y);
        EXPECT_NEAR(got.alpha, fill.alpha, tolerance) << x << ", " << y;
        EXPECT_NEAR(got.red, fill.red, tolerance) << x << ", " << y;
        EXPECT_NEAR(got.green, fill.green, tolerance) << x << ", " << y;
        EXPECT_NEAR(got.blue, fill.blue, tolerance) << x << ", " << y;
      }
    }
  };
  switch (depth()) {
    case PixelDepth::Eight:
      check(Pixel8{255, 200, 100, 30});
      break;
    case PixelDepth::Sixteen:
      check(Pixel16{65535, 40000, 1234, 60000});
      break;
    case PixelDepth::Float:
      check(PixelFloat{1.0f, 0.75f, 0.125f, 0.5f});
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(AllDepths, DistortionTest, AllDepthsAndModes, DepthModeName());

}  // namespace
}  // namespace velko::render_test
