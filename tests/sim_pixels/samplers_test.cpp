#include "sim/engine/samplers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host/codes.h"
#include "tests/sim_pixels/pixel_fixtures.h"

namespace velko::sim {
namespace {

using testing::Average;
using testing::DepthOf;
using testing::NoiseWorld;
using testing::ReferenceAverage;
using testing::SameBytes;
using testing::SampleParamsFor;

constexpr Fixed FromPixels(double pixels) { return static_cast<Fixed>(pixels * FixedOne); }

// Integer results must be within half a code value of the reference (the slack
// covers only double rounding at an exact tie); float results within 1e-6 of
// it, relative to values beyond 1.
template <class Pixel>
void ExpectMatches(const Pixel& result, const Average& expected) {
  if constexpr (std::is_floating_point_v<decltype(Pixel::alpha)>) {
    auto near = [](double value, double want) { EXPECT_NEAR(value, want, 1e-6 * std::max(1.0, std::fabs(want))); };
    near(result.alpha, expected.alpha);
    near(result.red, expected.red);
    near(result.green, expected.green);
    near(result.blue, expected.blue);
  } else {
    constexpr double slack = 0.5 + 1e-6;
    EXPECT_NEAR(result.alpha, expected.alpha, slack);
    EXPECT_NEAR(result.red, expected.red, slack);
    EXPECT_NEAR(result.green, expected.green, slack);
    EXPECT_NEAR(result.blue, expected.blue, slack);
  }
}

template <class Pixel>
class AreaSampleTest : public ::testing::Test {
 protected:
  AreaSampleCache cache;
};
using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(AreaSampleTest, PixelTypes);

struct Footprint {
  const char* what;
  double x, y, xRadius, yRadius;
};

// Positions in pixels of a 7 x 5 world.
constexpr Footprint Footprints[] = {
    {"fractional centre and radii", 2.3, 1.7, 1.2, 0.8},
    {"two by two block", 2.5, 1.5, 1.0, 1.0},
    {"narrow and tall", 3.1, 2.0, 0.3, 2.25},
    {"inside one pixel, off centre", 4.2, 3.1, 0.1, 0.2},
    {"straddling one pixel edge", 4.5, 3.0, 0.01, 0.01},
    {"crossing the left and top edges", 0.2, -0.4, 1.5, 1.5},
    {"crossing the right and bottom edges", 6.6, 4.9, 2.0, 0.7},
    {"half outside to the left", -0.5, 2.0, 1.0, 0.5},
    {"covering the whole world and more", 3.0, 2.0, 20.0, 11.5},
    {"the effect's largest radius", 3.4, 2.6, 16.0, 16.0},
    {"largest fractional coordinates", 6.99998, 4.99998, 0.49, 0.51},
};

TYPED_TEST(AreaSampleTest, MatchesTheBruteForceAverage) {
  const World world = NoiseWorld<TypeParam>(7, 5);
  for (const Footprint& footprint : Footprints) {
    SCOPED_TRACE(footprint.what);
    const Fixed x = FromPixels(footprint.x), y = FromPixels(footprint.y);
    const SampleParams params = SampleParamsFor(world, FromPixels(footprint.xRadius), FromPixels(footprint.yRadius));
    TypeParam result{};
    ASSERT_EQ(AreaSample(this->cache, x, y, &params, &result), ErrNone);
    ExpectMatches(result, ReferenceAverage<TypeParam>(world, x / 65536.0, y / 65536.0, params.xRadius / 65536.0,
                                                      params.yRadius / 65536.0));
  }
}

// Bands of rows are built separately; footprints across their borders (every 64
// rows) must add up the parts.
TYPED_TEST(AreaSampleTest, FootprintsAcrossRowBandsMatchTheBruteForceAverage) {
  const World world = NoiseWorld<TypeParam>(9, 150, 7);
  for (double y : {63.5, 64.0, 63.2, 127.9, 128.3, 149.0, 70.0}) {
    for (double radius : {0.5, 1.3, 16.0, 40.0, 70.0}) {
      SCOPED_TRACE(::testing::Message() << "y " << y << " radius " << radius);
      const SampleParams params = SampleParamsFor(world, FromPixels(radius * 0.7), FromPixels(radius));
      TypeParam result{};
      ASSERT_EQ(AreaSample(this->cache, FromPixels(4.3), FromPixels(y), &params, &result), ErrNone);
      ExpectMatches(result, ReferenceAverage<TypeParam>(world, FromPixels(4.3) / 65536.0, FromPixels(y) / 65536.0,
                                                        params.xRadius / 65536.0, params.yRadius / 65536.0));
    }
  }
}

// Footprints of one to four pixels each way are summed straight from the pixels:
// every size and offset against the pixel grid, also where they end at the
// world's last column or row, must give the correctly rounded average.
TYPED_TEST(AreaSampleTest, SmallFootprintsEverywhereMatchTheBruteForceAverage) {
  const World world = NoiseWorld<TypeParam>(6, 5, 3);
  for (double radius : {0.26, 0.5, 0.8, 1.285, 1.5, 1.99}) {
    for (double y = -0.4; y < 5.0; y += 0.37) {
      for (double x = -0.4; x < 6.0; x += 0.29) {
        SCOPED_TRACE(::testing::Message() << "x " << x << " y " << y << " radius " << radius);
        const Fixed fx = FromPixels(x), fy = FromPixels(y);
        const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius * 0.9));
        TypeParam result{};
        ASSERT_EQ(AreaSample(this->cache, fx, fy, &params, &result), ErrNone);
        ExpectMatches(result, ReferenceAverage<TypeParam>(world, fx / 65536.0, fy / 65536.0, params.xRadius / 65536.0,
                                                          params.yRadius / 65536.0));
      }
    }
  }
}

// Over a uniform opaque world every footprint of one to four pixels each way
// returns the fill exactly: the largest sums the small footprints meet (at full
// alpha and full channels) must neither wrap nor round.
TYPED_TEST(AreaSampleTest, SmallFootprintsOverAUniformWorldReturnTheFillExactly) {
  using Channel = decltype(TypeParam::alpha);
  constexpr Channel full = std::is_floating_point_v<Channel> ? Channel{1} : std::numeric_limits<Channel>::max();
  const TypeParam fills[] = {TypeParam{full, full, full, full},
                             TypeParam{full, Channel{0}, full, static_cast<Channel>(full / 2)}};
  for (const TypeParam& fill : fills) {
    this->cache.Reset();  // the next world may reuse the last one's memory, as in a new render
    const World world = testing::FilledWorld<TypeParam>(8, 8, fill);
    for (double radius : {0.26, 0.9, 1.285, 1.5, 1.99}) {
      for (double x = 2.0; x < 5.0; x += 0.31) {
        SCOPED_TRACE(::testing::Message() << "x " << x << " radius " << radius);
        const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius * 0.95));
        TypeParam result{};
        ASSERT_EQ(AreaSample(this->cache, FromPixels(x), FromPixels(x + 0.17), &params, &result), ErrNone);
        EXPECT_TRUE(SameBytes(result, fill));
      }
    }
  }
}

// The vector code (where the processor runs it) and the portable code must give
// the same bits for every small footprint: every size and offset against the
// pixel grid, clipped at each world edge, in worlds narrower than the four
// pixels the vector code reads along a row, and over transparent pixels.
TYPED_TEST(AreaSampleTest, VectorAndPortableCodeGiveTheSameBits) {
  if (!VectorSamplingRuns()) GTEST_SKIP() << "this processor runs the portable code only";
  struct Size {
    int32_t width, height;
  };
  for (const Size size : {Size{9, 7}, Size{4, 4}, Size{3, 6}, Size{1, 2}}) {
    this->cache.Reset();
    const World world = NoiseWorld<TypeParam>(size.width, size.height, 17);
    for (double radius : {0.01, 0.26, 0.5, 0.77, 1.0, 1.285, 1.5, 1.99, 2.0}) {
      for (double y = -1.9; y < size.height + 1.5; y += 0.23) {
        for (double x = -1.9; x < size.width + 1.5; x += 0.19) {
          const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius * 0.85 + 0.01));
          TypeParam portable{}, vector{};
          ASSERT_EQ((AreaSampleWith<TypeParam, false>(this->cache, FromPixels(x), FromPixels(y), &params, &portable)),
                    ErrNone);
          ASSERT_EQ((AreaSampleWith<TypeParam, true>(this->cache, FromPixels(x), FromPixels(y), &params, &vector)),
                    ErrNone);
          ASSERT_TRUE(SameBytes(portable, vector))
              << size.width << " x " << size.height << " world, x " << x << " y " << y << " radius " << radius;
        }
      }
    }
  }
}

// Float pixels may hold any value: the two codes round every product and sum in
// the same order, so infinities, huge values, negative zeros and tiny values
// come out alike too.
TEST(AreaSampleFloat, VectorAndPortableCodeAgreeOnExtremeValues) {
  if (!VectorSamplingRuns()) GTEST_SKIP() << "this processor runs the portable code only";
  constexpr float huge = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
  constexpr float infinity = std::numeric_limits<float>::infinity();
  const float values[] = {huge, -huge, infinity, -infinity, -0.0f, tiny, 1e-30f, 3.5f, 0.0f, -2.0f, 1e30f};
  World world(7, 6, PixelDepth::Float);
  size_t next = 0;
  for (int32_t y = 0; y < 6; ++y) {
    for (int32_t x = 0; x < 7; ++x) {
      auto value = [&] { return values[next++ % std::size(values)]; };
      world.at<PixelFloat>(x, y) = PixelFloat{value(), value(), value(), value()};
      next += static_cast<size_t>(x + y) % 3;
    }
  }
  AreaSampleCache cache;
  for (double radius : {0.3, 0.8, 1.285, 1.9}) {
    for (double y = -1.0; y < 7.0; y += 0.29) {
      for (double x = -1.0; x < 8.0; x += 0.31) {
        const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius));
        PixelFloat portable{}, vector{};
        ASSERT_EQ((AreaSampleWith<PixelFloat, false>(cache, FromPixels(x), FromPixels(y), &params, &portable)),
                  ErrNone);
        ASSERT_EQ((AreaSampleWith<PixelFloat, true>(cache, FromPixels(x), FromPixels(y), &params, &vector)), ErrNone);
        // NaN channels (infinities of both signs met) must be NaN in both; all others the same bits.
        const float portableChannels[] = {portable.alpha, portable.red, portable.green, portable.blue};
        const float vectorChannels[] = {vector.alpha, vector.red, vector.green, vector.blue};
        for (size_t c = 0; c < 4; ++c) {
          if (std::isnan(portableChannels[c])) {
            EXPECT_TRUE(std::isnan(vectorChannels[c])) << "x " << x << " y " << y << " radius " << radius;
          } else {
            EXPECT_TRUE(SameBytes(portableChannels[c], vectorChannels[c]))
                << portableChannels[c] << " against " << vectorChannels[c] << " at x " << x << " y " << y << " radius "
                << radius;
          }
        }
      }
    }
  }
}

// Every edge mode, on the small footprints (portable and vector code) and the
// tables, at and across every edge, also in a world smaller than the
// footprint, where a mirror reflects more than once.
TYPED_TEST(AreaSampleTest, EveryEdgeModeMatchesTheReferenceOnBothPaths) {
  struct Case {
    int32_t width, height;
    double x, y, radius;
  };
  const Case cases[] = {
      {7, 5, -0.3, 2.0, 0.5},  {7, 5, 6.4, 4.7, 0.9}, {7, 5, 0.2, -0.6, 1.285},  {7, 5, 3.0, 2.0, 1.6},
      {7, 5, -1.2, 5.3, 1.99}, {7, 5, 6.9, 1.1, 3.0}, {7, 5, 1.3, 0.4, 6.5},     {7, 5, 3.3, 2.2, 16.0},
      {2, 3, 0.7, 1.4, 1.2},   {2, 3, 0.5, 1.0, 5.0}, {9, 150, 4.0, 63.7, 12.0}, {9, 150, -3.0, 149.5, 2.5},
  };
  for (EdgeMode edge : {EdgeMode::Transparent, EdgeMode::Clamp, EdgeMode::Mirror}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "edge " << static_cast<int>(edge) << " world " << c.width << "x" << c.height
                                        << " at " << c.x << ", " << c.y << " radius " << c.radius);
      this->cache.Reset();
      const World world = NoiseWorld<TypeParam>(c.width, c.height, 11);
      const SampleParams params = SampleParamsFor(world, FromPixels(c.radius), FromPixels(c.radius * 0.8));
      const Fixed x = FromPixels(c.x), y = FromPixels(c.y);
      TypeParam portable{}, vector{};
      ASSERT_EQ((AreaSampleWith<TypeParam, false>(this->cache, x, y, &params, &portable, edge)), ErrNone);
      ASSERT_EQ((AreaSampleWith<TypeParam, true>(this->cache, x, y, &params, &vector, edge)), ErrNone);
      EXPECT_TRUE(SameBytes(portable, vector));
      ExpectMatches(portable, ReferenceAverage<TypeParam>(world, x / 65536.0, y / 65536.0, params.xRadius / 65536.0,
                                                          params.yRadius / 65536.0, edge));
    }
  }
}

// Clamp and mirror read only the picture: an opaque picture stays opaque
// however far outside the footprint reaches; transparent fades to nothing.
TYPED_TEST(AreaSampleTest, ClampAndMirrorLeaveNoHolesAtTheEdges) {
  using Channel = decltype(TypeParam::alpha);
  const auto white = static_cast<Channel>(DepthOf<TypeParam>::white);
  const World world = testing::FilledWorld<TypeParam>(6, 4, TypeParam{white, white, 0, white});
  for (double radius : {0.5, 1.4, 7.0}) {
    for (const auto& [x, y] : {std::pair{-0.5, 0.0}, {5.9, 3.7}, {-3.0, -3.0}, {20.0, 1.0}}) {
      SCOPED_TRACE(::testing::Message() << x << ", " << y << " radius " << radius);
      const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius));
      for (EdgeMode edge : {EdgeMode::Clamp, EdgeMode::Mirror}) {
        TypeParam result{};
        ASSERT_EQ(AreaSample(this->cache, FromPixels(x), FromPixels(y), &params, &result, edge), ErrNone);
        EXPECT_TRUE(SameBytes(result, (TypeParam{white, white, 0, white})));
      }
    }
  }
}

TYPED_TEST(AreaSampleTest, OnePixelFootprintAtAPixelCentreReturnsThatPixelExactly) {
  const World world = NoiseWorld<TypeParam>(6, 4, 3);
  const SampleParams params = SampleParamsFor(world, FixedOne / 2, FixedOne / 2);
  for (int32_t y = 0; y < world.height(); ++y) {
    for (int32_t x = 0; x < world.width(); ++x) {
      const TypeParam& source = world.at<TypeParam>(x, y);
      TypeParam result{};
      ASSERT_EQ(AreaSample(this->cache, x * FixedOne, y * FixedOne, &params, &result), ErrNone);
      // A transparent pixel has no colour to give.
      const TypeParam expected = source.alpha == 0 ? TypeParam{} : source;
      EXPECT_TRUE(SameBytes(result, expected)) << x << ", " << y;
    }
  }
}

TYPED_TEST(AreaSampleTest, TransparentColourNeverBleeds) {
  using Channel = decltype(TypeParam::alpha);
  const auto white = static_cast<Channel>(DepthOf<TypeParam>::white);
  World world(2, 1, DepthOf<TypeParam>::depth);
  world.at<TypeParam>(0, 0) = TypeParam{white, white, 0, 0};      // opaque red
  world.at<TypeParam>(1, 0) = TypeParam{0, white, white, white};  // transparent white
  const SampleParams params = SampleParamsFor(world, FixedOne, FixedOne / 2);
  TypeParam result{};
  ASSERT_EQ(AreaSample(this->cache, FixedOne / 2, 0, &params, &result), ErrNone);
  EXPECT_EQ(result.red, white);
  EXPECT_EQ(result.green, 0);
  EXPECT_EQ(result.blue, 0);
  EXPECT_NEAR(static_cast<double>(result.alpha), DepthOf<TypeParam>::white / 2, 0.5);
}

TYPED_TEST(AreaSampleTest, OutsideTheWorldIsTransparentBlack) {
  const World world = NoiseWorld<TypeParam>(4, 4);
  const SampleParams params = SampleParamsFor(world, FixedOne, FixedOne);
  for (const auto& [x, y] : {std::pair{-2.0, 1.0}, {5.5, 1.0}, {1.0, -1.5}, {1.0, 30000.0}}) {
    TypeParam result{1, 1, 1, 1};
    ASSERT_EQ(AreaSample(this->cache, FromPixels(x), FromPixels(y), &params, &result), ErrNone);
    EXPECT_TRUE(SameBytes(result, TypeParam{})) << x << ", " << y;
  }
}

// Radii are Fixed, so any value is finite; every one, down to zero and the most
// negative, gives a defined result.
TYPED_TEST(AreaSampleTest, ExtremeRadiiAndPositionsGiveDefinedResults) {
  const World world = NoiseWorld<TypeParam>(5, 5);
  const TypeParam& centre = world.at<TypeParam>(2, 2);
  const TypeParam expectedCentre = centre.alpha == 0 ? TypeParam{} : centre;
  struct Case {
    Fixed x, y, xRadius, yRadius;
    bool isCentrePixel;
  };
  constexpr Fixed most = std::numeric_limits<Fixed>::max(), least = std::numeric_limits<Fixed>::min();
  const Case cases[] = {
      {2 * FixedOne, 2 * FixedOne, 0, 0, true},
      {2 * FixedOne, 2 * FixedOne, -FixedOne / 4, -FixedOne / 4, true},
      {2 * FixedOne, 2 * FixedOne, least, least, false},
      {2 * FixedOne, 2 * FixedOne, most, most, false},
      {most, least, most, most, false},
      {least, most, 1, 1, false},
  };
  for (const Case& c : cases) {
    TypeParam result{};
    const SampleParams params = SampleParamsFor(world, c.xRadius, c.yRadius);
    ASSERT_EQ(AreaSample(this->cache, c.x, c.y, &params, &result), ErrNone);
    if (c.isCentrePixel) {
      EXPECT_TRUE(SameBytes(result, expectedCentre));
    }
    ExpectMatches(result, ReferenceAverage<TypeParam>(world, c.x / 65536.0, c.y / 65536.0,
                                                      std::max(std::fabs(c.xRadius / 65536.0), 1.0 / 65536),
                                                      std::max(std::fabs(c.yRadius / 65536.0), 1.0 / 65536)));
  }
}

TYPED_TEST(AreaSampleTest, RefusesBadCallsAndLeavesTheDestinationAlone) {
  World world = NoiseWorld<TypeParam>(3, 3);
  using Other = std::conditional_t<std::is_same_v<TypeParam, Pixel8>, Pixel16, Pixel8>;
  World otherDepth(3, 3, DepthOf<Other>::depth);
  EffectWorld forged{};  // never given storage
  forged.width = 3;
  forged.height = 3;
  EffectWorld taller = *world.record();  // the module grew the height
  taller.height = 4;

  SampleParams good = SampleParamsFor(world, FixedOne, FixedOne);
  SampleParams noSource = good;
  noSource.source = nullptr;
  SampleParams wrongDepth = SampleParamsFor(otherDepth, FixedOne, FixedOne);
  SampleParams unknownWorld = good;
  unknownWorld.source = &forged;
  SampleParams grownWorld = good;
  grownWorld.source = &taller;

  const TypeParam marker{7, 7, 7, 7};
  const SampleParams* const badParams[] = {nullptr, &noSource, &wrongDepth, &unknownWorld, &grownWorld};
  for (const SampleParams* params : badParams) {
    TypeParam result = marker;
    EXPECT_EQ(AreaSample(this->cache, FixedOne, FixedOne, params, &result), ErrBadHostCall);
    EXPECT_TRUE(SameBytes(result, marker));
    result = marker;
    EXPECT_EQ(PointSample(FixedOne, FixedOne, params, &result), ErrBadHostCall);
    EXPECT_TRUE(SameBytes(result, marker));
  }
  EXPECT_EQ(AreaSample<TypeParam>(this->cache, FixedOne, FixedOne, &good, nullptr), ErrBadHostCall);
}

TYPED_TEST(AreaSampleTest, ResetForgetsTheTablesOfThePreviousRender) {
  using Channel = decltype(TypeParam::alpha);
  const auto white = static_cast<Channel>(DepthOf<TypeParam>::white);
  World world = testing::FilledWorld<TypeParam>(10, 10, TypeParam{white, 0, 0, 0});
  // Wide enough to be summed from the tables, not pixel by pixel.
  const SampleParams params = SampleParamsFor(world, 8 * FixedOne, 8 * FixedOne);
  TypeParam result{};
  ASSERT_EQ(AreaSample(this->cache, 5 * FixedOne, 5 * FixedOne, &params, &result), ErrNone);
  EXPECT_EQ(result.red, 0);
  EXPECT_GT(this->cache.tableBytes(), 0);

  for (int32_t y = 0; y < 10; ++y) {
    for (int32_t x = 0; x < 10; ++x) world.at<TypeParam>(x, y).red = white;
  }
  this->cache.Reset();
  EXPECT_EQ(this->cache.tableBytes(), 0);
  ASSERT_EQ(AreaSample(this->cache, 5 * FixedOne, 5 * FixedOne, &params, &result), ErrNone);
  EXPECT_EQ(result.red, white);
}

TEST(AreaSampleCache, RefusesMoreSourceWorldsThanItHoldsUntilReset) {
  AreaSampleCache cache;
  std::vector<World> worlds;
  for (size_t i = 0; i <= AreaSampleCache::MaxSources; ++i) worlds.push_back(testing::NoiseWorld<Pixel8>(3, 3));
  Pixel8 result{};
  for (size_t i = 0; i < AreaSampleCache::MaxSources; ++i) {
    const SampleParams params = SampleParamsFor(worlds[i], FixedOne, FixedOne);
    ASSERT_EQ(AreaSample(cache, FixedOne, FixedOne, &params, &result), ErrNone) << i;
  }
  const SampleParams oneTooMany = SampleParamsFor(worlds.back(), FixedOne, FixedOne);
  EXPECT_EQ(AreaSample(cache, FixedOne, FixedOne, &oneTooMany, &result), ErrOutOfMemory);
  cache.Reset();
  EXPECT_EQ(AreaSample(cache, FixedOne, FixedOne, &oneTooMany, &result), ErrNone);
}

// A NaN or an infinity in a float source counts as transparent black: it
// reaches only the results whose footprints cover it, on every path (small
// footprints by the portable and the vector code, the tables), and makes no
// result NaN.
TEST(AreaSampleFloat, NanAndInfinityReachOnlyTheFootprintsThatCoverThem) {
  World world = NoiseWorld<PixelFloat>(40, 140, 5);
  world.at<PixelFloat>(12, 70).red = std::numeric_limits<float>::quiet_NaN();
  world.at<PixelFloat>(30, 100).alpha = std::numeric_limits<float>::infinity();
  world.at<PixelFloat>(5, 20).blue = -std::numeric_limits<float>::infinity();
  for (double radius : {0.5, 1.2, 2.0, 6.0, 16.0}) {
    AreaSampleCache cache;
    const SampleParams params = SampleParamsFor(world, FromPixels(radius), FromPixels(radius));
    for (double y = 0.3; y < 140; y += 2.7) {
      for (double x = 0.1; x < 40; x += 1.3) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << " radius " << radius);
        PixelFloat portable{}, vector{};
        ASSERT_EQ((AreaSampleWith<PixelFloat, false>(cache, FromPixels(x), FromPixels(y), &params, &portable)),
                  ErrNone);
        ASSERT_EQ((AreaSampleWith<PixelFloat, true>(cache, FromPixels(x), FromPixels(y), &params, &vector)), ErrNone);
        EXPECT_TRUE(SameBytes(portable, vector));
        EXPECT_FALSE(std::isnan(portable.alpha) || std::isnan(portable.red) || std::isnan(portable.green) ||
                     std::isnan(portable.blue));
        ExpectMatches(portable, ReferenceAverage<PixelFloat>(world, FromPixels(x) / 65536.0, FromPixels(y) / 65536.0,
                                                             params.xRadius / 65536.0, params.yRadius / 65536.0));
      }
    }
  }
}

TEST(AreaSampleFloat, KeepsValuesOutsideZeroToOne) {
  AreaSampleCache cache;
  World world = testing::FilledWorld<PixelFloat>(3, 3, PixelFloat{2.0f, 4.0f, -0.5f, 1.25f});
  const SampleParams params = SampleParamsFor(world, FixedOne, FixedOne);
  PixelFloat result{};
  ASSERT_EQ(AreaSample(cache, FixedOne, FixedOne, &params, &result), ErrNone);
  EXPECT_FLOAT_EQ(result.alpha, 2.0f);
  EXPECT_FLOAT_EQ(result.red, 4.0f);
  EXPECT_FLOAT_EQ(result.green, -0.5f);
  EXPECT_FLOAT_EQ(result.blue, 1.25f);
}

// 8-bit tables are 32-bit sums; an opaque white box of more than 2^32 / (255 * 255)
// pixels sums past 2^32 and must still come out right, in one band or across two.
TEST(AreaSample8, BoxSumsBeyondThirtyTwoBitsStayExact) {
  struct Case {
    int32_t width, height;
  };
  for (const Case& c : {Case{1100, 64}, Case{600, 128}, Case{512, 128}, Case{70, 1000}}) {
    AreaSampleCache cache;
    World world = testing::FilledWorld<Pixel8>(c.width, c.height, Pixel8{255, 255, 255, 255});
    // A footprint 100 pixels wider and 16 pixels taller than the world, centred on it.
    const SampleParams params = SampleParamsFor(world, (c.width / 2 + 50) * FixedOne, (c.height / 2 + 8) * FixedOne);
    Pixel8 result{};
    ASSERT_EQ(AreaSample(cache, c.width * FixedOne / 2 - FixedOne / 2, c.height * FixedOne / 2 - FixedOne / 2, &params,
                         &result),
              ErrNone);
    ExpectMatches(result, ReferenceAverage<Pixel8>(world, c.width / 2.0 - 0.5, c.height / 2.0 - 0.5,
                                                   params.xRadius / 65536.0, params.yRadius / 65536.0));
    EXPECT_EQ(result.red, 255) << c.width << " x " << c.height;
  }
}

template <class Pixel>
class PointSampleTest : public ::testing::Test {};
TYPED_TEST_SUITE(PointSampleTest, PixelTypes);

TYPED_TEST(PointSampleTest, InterpolatesBetweenPixelCentres) {
  const World world = NoiseWorld<TypeParam>(4, 3, 5);
  struct Case {
    double x, y;
  };
  for (const Case& c :
       {Case{1.0, 1.0}, Case{1.5, 1.0}, Case{2.25, 0.75}, Case{-0.5, 0.0}, Case{3.5, 2.5}, Case{-1.0, 0.0}}) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    const SampleParams params = SampleParamsFor(world, 0, 0);
    TypeParam result{};
    ASSERT_EQ(PointSample(FromPixels(c.x), FromPixels(c.y), &params, &result), ErrNone);
    // Bilinear weights are the overlaps of a one-pixel box around the point.
    Average expected = ReferenceAverage<TypeParam>(world, c.x, c.y, 0.5, 0.5);
    ExpectMatches(result, expected);
  }
}

}  // namespace
}  // namespace velko::sim
