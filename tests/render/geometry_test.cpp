// The per-frame geometry and the conversions from double that it rests on.
#include "render/geometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "render/fixed_point.h"

namespace velko {
namespace {

// The two ends at which the conversions under test saturate. Read as a Fixed, with 16 fraction
// bits, Int32Max is just under 32768 and Int32Min is exactly -32768.
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

// The fraction goes before the range matters: 2147483647.9 and -2147483648.9 still truncate to
// values that fit, and saturation starts only at 2147483648.0 and -2147483649.0. NaN has no
// nearest end, so it is pinned to 0.
TEST(TruncToInt32, TruncatesTowardZeroAndSaturates) {
  const struct {
    double value;
    int32_t expected;
  } cases[] = {
      {-2.7, -2},
      {2.7, 2},
      {-0.5, 0},
      {2147483647.9, Int32Max},
      {2147483648.0, Int32Max},
      {-2147483648.9, Int32Min},
      {-2147483649.0, Int32Min},
      {1e300, Int32Max},
      {-1e300, Int32Min},
      {Infinity, Int32Max},
      {-Infinity, Int32Min},
      {NaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncToInt32(c.value), c.expected) << c.value;
}

TEST(TruncToInt64, SaturatesAtTheEnds) {
  EXPECT_EQ(TruncToInt64(-2.7), -2);
  EXPECT_EQ(TruncToInt64(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TruncToInt64(-1e30), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncToInt64(NaN), 0);
}

// The integer form must give what trunc(a * b / 65536) in double gives, also
// where the double product is rounded (beyond 2^53) and where it saturates.
TEST(TruncatedFixedProduct, EqualsTheTruncatedDoubleProduct) {
  // 102944 is the size of the angle that 90 degrees gives below. A product beyond 2^53 is still
  // beyond 2^37 after the division, far outside int32, so the rounding of the double cannot show
  // in the saturated result.
  const int32_t values[] = {0,         1,          -1,       3,        -3,           65535,         -65535,
                            65536,     -65536,     102944,   -102944,  1 << 21,      (1 << 22) + 1, -(1 << 22) - 3,
                            123456789, -987654321, Int32Max, Int32Min, Int32Max - 1, Int32Min + 1};
  for (int32_t a : values) {
    for (int32_t b : values) {
      // The cast has to come before the multiplication: as int32 the product would overflow for
      // many of these pairs, Int32Min * Int32Min being 2^62.
      const int32_t viaDouble = TruncToInt32(static_cast<double>(a) * b / 65536.0);
      EXPECT_EQ(TruncatedFixedProduct(a, b), viaDouble) << a << " * " << b;
    }
  }
  // -3 * 65535 is -196605, or about -2.99995 after the division. A plain arithmetic right shift by
  // 16 would give -3.
  EXPECT_EQ(TruncatedFixedProduct(-3, 65535), -2) << "toward zero, not down";
}

// Half a unit is added away from zero and the sum truncated: 2.5 units become 3.0 and give 3,
// while 2.4 become 2.9 and give 2. The last two rows leave the Fixed range and saturate.
TEST(RoundToFixed, HalvesGoAwayFromZero) {
  const struct {
    double value;
    Fixed expected;
  } cases[] = {
      {2.5 / 65536, 3}, {-2.5 / 65536, -3}, {2.4 / 65536, 2}, {-2.4 / 65536, -2},  {0.0, 0},
      {1.0, 65536},     {-1.0, -65536},     {NaN, 0},         {32768.0, Int32Max}, {-32769.0, Int32Min},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundToFixed(c.value), c.expected) << c.value;
}

// The conversions written plainly, with the comparisons of their rule.
int32_t PlainTrunc(double value) {
  // NaN has to be caught first. Both comparisons below are false for it, so it would reach the
  // cast, which is undefined for NaN.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return Int32Max;
  // The bound is one below Int32Min because everything between the two, such as -2147483648.5,
  // truncates to Int32Min and is still a defined cast.
  if (value <= -2147483649.0) return Int32Min;
  return static_cast<int32_t>(value);
}
// The half takes the sign of the value, so truncation toward zero ends in rounding away from it.
// NaN fails the comparison, stays NaN through the sum and comes out of PlainTrunc as 0.
Fixed PlainRound(double value) { return PlainTrunc(value < 0.0 ? value * 65536.0 - 0.5 : value * 65536.0 + 0.5); }

// The branch-free forms against the plain rule at the edges of the int32 range,
// at signed zeros and NaNs of either sign, and then over random bit patterns,
// which reach every exponent, denormals and infinities.
TEST(Conversions, BranchFreeFormsFollowThePlainRule) {
  const double negativeNaN = std::copysign(NaN, -1.0);
  // The nextafter neighbours catch a limit that is off by one step. The neighbour of -0.5 / 65536
  // nearer zero still rounds to -1: its scaled sum, -(1 - 2^-54), is a tie in double and becomes
  // -1.0.
  const double edges[] = {0.0,
                          -0.0,
                          NaN,
                          negativeNaN,
                          Infinity,
                          -Infinity,
                          2147483647.0,
                          std::nextafter(2147483647.0, 0.0),
                          std::nextafter(2147483647.0, Infinity),
                          2147483647.5,
                          std::nextafter(2147483648.0, 0.0),
                          2147483648.0,
                          -2147483648.0,
                          std::nextafter(-2147483648.0, 0.0),
                          std::nextafter(-2147483648.0, -Infinity),
                          -2147483648.5,
                          std::nextafter(-2147483649.0, 0.0),
                          -2147483649.0,
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          0.5 / 65536,
                          -0.5 / 65536,
                          std::nextafter(-0.5 / 65536, 0.0),
                          32767.99999,
                          -32768.0,
                          std::nextafter(-32768.0, 0.0)};
  for (const double value : edges) {
    EXPECT_EQ(TruncToInt32(value), PlainTrunc(value)) << value;
    // The integer is converted to double for this comparison, which is exact for every int32.
    // Since -0.0 equals 0, the sign of a zero result is not checked.
    EXPECT_EQ(TruncToInt32AsDouble(value), PlainTrunc(value)) << value;
    EXPECT_EQ(RoundToFixed(value), PlainRound(value)) << value;
    EXPECT_EQ(RoundToFixedAsDouble(value), PlainRound(value)) << value;
    // The ordered forms are held to the rule only for values that are not NaN; the test asks
    // nothing of them otherwise, so a caller must not count on 0 there.
    if (!std::isnan(value)) {
      EXPECT_EQ(TruncOrderedToInt32(value), PlainTrunc(value)) << value;
      EXPECT_EQ(TruncOrderedToInt32AsDouble(value), PlainTrunc(value)) << value;
    }
  }
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    // ASSERT stops at the first mismatch, where EXPECT could report one for each of the 200000
    // rounds.
    ASSERT_EQ(TruncToInt32(value), PlainTrunc(value)) << value;
    ASSERT_EQ(RoundToFixed(value), PlainRound(value)) << value;
    // And within the range where values become integers, not only huge ones.
    const double scaled = std::ldexp(value, -static_cast<int>(random() % 1100));
    ASSERT_EQ(TruncToInt32(scaled), PlainTrunc(scaled)) << scaled;
    ASSERT_EQ(TruncToInt32AsDouble(scaled), PlainTrunc(scaled)) << scaled;
    ASSERT_EQ(RoundToFixed(scaled), PlainRound(scaled)) << scaled;
    ASSERT_EQ(RoundToFixedAsDouble(scaled), PlainRound(scaled)) << scaled;
    // ldexp leaves a NaN a NaN, so the scaled value needs the same guard as the edges.
    if (!std::isnan(scaled)) {
      ASSERT_EQ(TruncOrderedToInt32(scaled), PlainTrunc(scaled)) << scaled;
      ASSERT_EQ(TruncOrderedToInt32AsDouble(scaled), PlainTrunc(scaled)) << scaled;
    }
  }
}

// The scale grows with the vertical resolution and the pixel aspect and shrinks as the horizontal
// resolution grows: half resolution across gives 2, half down gives 0.5, and half in both cancels
// out to 1.
TEST(HorizontalScale, FollowsResolutionAndPixelAspect) {
  const struct {
    HostRatio resolutionX, resolutionY, pixelAspect;
    Fixed aspect, invAspect;
  } cases[] = {
      {{1, 1}, {1, 1}, {1, 1}, 65536, 65536},   {{1, 2}, {1, 1}, {1, 1}, 131072, 32768},
      {{1, 2}, {1, 2}, {1, 1}, 65536, 65536},   {{1, 1}, {1, 2}, {1, 1}, 32768, 131072},
      {{1, 1}, {1, 1}, {10, 11}, 59578, 72090},  // invAspect from the unrounded scale
      {{1, 1}, {1, 1}, {4, 3}, 87381, 49152},
  };
  for (const auto& c : cases) {
    const double scale = HorizontalScale(c.resolutionX, c.resolutionY, c.pixelAspect);
    EXPECT_EQ(RoundToFixed(scale), c.aspect);
    EXPECT_EQ(RoundToFixed(1.0 / scale), c.invAspect);
  }
}

// A zero numerator or denominator anywhere gives a zero or non-finite product:
// the scale of square pixels at full resolution stands in for it.
TEST(HorizontalScale, DegenerateRatiosFallBackToOne) {
  const struct {
    HostRatio resolutionX, resolutionY, pixelAspect;
  } cases[] = {
      {{0, 1}, {1, 1}, {1, 1}}, {{1, 0}, {1, 1}, {1, 1}}, {{1, 1}, {0, 1}, {1, 1}}, {{1, 1}, {1, 0}, {1, 1}},
      {{1, 1}, {1, 1}, {0, 1}}, {{1, 1}, {1, 1}, {1, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {{1, 1}, {1, 1}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(HorizontalScale(c.resolutionX, c.resolutionY, c.pixelAspect), 1.0);
}

// Read as a signed int32, this denominator would be -2^31 and the scale would turn negative.
TEST(HorizontalScale, TopBitDenominatorIsLargeAndPositive) {
  // 1 / 2^31 horizontally: each rendered column stands for 2^31 full-resolution ones.
  EXPECT_EQ(HorizontalScale({1, 0x80000000u}, {1, 1}, {1, 1}), 2147483648.0);
  EXPECT_EQ(RoundToFixed(HorizontalScale({1, 0x80000000u}, {1, 1}, {1, 1})), Int32Max);
}

// 90 degrees is 1.570796 radians, or 102943.7 units, hence -102944. Truncation would come out one
// unit short in every row but the zero one.
TEST(AngleRadiansFixed, InvertsTheSignAndRoundsAwayFromZero) {
  const struct {
    double degrees;
    Fixed radians;
  } cases[] = {{90, -102944}, {45, -51472}, {1, -1144}, {-30, 34315}, {360, -411775}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(AngleRadiansFixed(static_cast<Fixed>(c.degrees * 65536)), c.radians) << c.degrees;
  }
}

// A 640 x 480 output has a diagonal of 800 pixels, and 30 % of that is 240. The integer radius is
// then rounded up from the Fixed one, not from the exact length.
TEST(RadiusPixelsFixed, IsAPercentageOfTheOutputDiagonal) {
  const struct {
    int32_t width, height;
    double percent;
    Fixed radius;
    int32_t integerRadius;
  } cases[] = {
      {640, 480, 30, 240 * 65536, 240},
      {100, 100, 50, 4634095, 71},  // 70.71 pixels, rounded up
      {4, 3, 20, 65536, 1},         // exactly one pixel: not two
      {10, 10, 1.0 / 65536, 0, 0},  // rounds to zero pixels
      {7680, 4320, 100, 577478897, 8812},
      {1000000, 1000000, 100, Int32Max, 32768},  // beyond Fixed: saturates below 32768 pixels
  };
  for (const auto& c : cases) {
    EffectWorld output{};
    output.width = c.width;
    output.height = c.height;
    // SquaredDiagonal leaves the root to its caller, and the percentage goes in as a Fixed, so 20
    // % is passed as 1310720.
    const Fixed radius = RadiusPixelsFixed(std::sqrt(SquaredDiagonal(output)), static_cast<Fixed>(c.percent * 65536));
    EXPECT_EQ(radius, c.radius) << c.width << " x " << c.height;
    EXPECT_EQ(IntegerRadius(radius), c.integerRadius) << c.width << " x " << c.height;
  }
}

// 40000 and 30000 give 2500000000, which is above Int32Max.
TEST(SquaredDiagonal, DoesNotWrapBeyond32Bits) {
  EffectWorld output{};
  output.width = 40000;
  output.height = 30000;
  EXPECT_EQ(SquaredDiagonal(output), 2500000000.0);
  output.width = Int32Min;
  output.height = Int32Min;
  // Each square is 2^62, so the sum is 2^63, one more than int64 can hold. As a power of two it is
  // exact in double.
  EXPECT_EQ(SquaredDiagonal(output), 2.0 * 4611686018427387904.0);
}

// One unit above a whole pixel, 65537, already counts as two pixels. For Int32Max, adding 65535 in
// int32 before a shift would overflow, yet 32768 is expected.
TEST(IntegerRadius, RoundsUpAndNeverGoesNegative) {
  const struct {
    Fixed radius;
    int32_t expected;
  } cases[] = {{0, 0},  {1, 1},          {65536, 1},   {65537, 2}, {240 * 65536, 240}, {Int32Max, 32768},
               {-1, 0}, {-5 * 65536, 0}, {Int32Min, 0}};
  for (const auto& c : cases) EXPECT_EQ(IntegerRadius(c.radius), c.expected) << c.radius;
}

// Both ends belong to the box: a centre pixel c with radius R spans c - R to c + R + 1. For a
// centre row of 50.25 and R = 20 that is 30 to 71, or 42 rows. The centre pixel is rounded down,
// not toward zero, so a centre just below -10 lies in pixel -11.
TEST(AffectedBoxOf, SpansTwoRPlusTwoPixelsFromTheCentrePixel) {
  const struct {
    Fixed centerX, centerY;
    int32_t integerRadius;
    AffectedBox box;
  } cases[] = {
      {320 * 65536, 240 * 65536, 240, {0, 80, 481, 561}},
      {100 * 65536 + 32768, 50 * 65536 + 16384, 20, {30, 80, 71, 121}},
      {-10 * 65536, -10 * 65536, 5, {-15, -15, -4, -4}},
      {-10 * 65536 - 1, 3 * 65536, 0, {3, -11, 4, -10}},    // the centre pixel holds -10.00001
      {Int32Max, Int32Min, 32768, {-65536, -1, 1, 65536}},  // beyond 16 bits, no wrap
  };
  for (const auto& c : cases) {
    const AffectedBox box = AffectedBoxOf(c.centerX, c.centerY, c.integerRadius);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.bottom, c.box.bottom);
    EXPECT_EQ(box.right, c.box.right);
  }
}

}  // namespace
}  // namespace velko
