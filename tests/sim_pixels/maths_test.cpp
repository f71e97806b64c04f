#include "sim/engine/maths.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velko::sim {
namespace {

// Zero with zero slope a little before 8/7, where the effect's table reaches
// the radius: the rotation ends there without a step.
TEST(Weight, FallsFromOneAtZeroToZeroWithZeroSlopeBeforeEightSevenths) {
  const double end = 8.0 / 7 * (1 - 1.0 / 128);
  EXPECT_EQ(Weight(0.0), 1.0);
  EXPECT_NEAR(Weight(1.0), std::pow((1.0 / 8 - 1.0 / 128) / (1 - 1.0 / 128), 2), 1e-15);
  EXPECT_EQ(Weight(end), 0.0);
  EXPECT_EQ(Weight(8.0 / 7), 0.0);
  EXPECT_EQ(Weight(2.0), 0.0);
  EXPECT_LT(Weight(end - 1e-4) / 1e-4, 1e-3);  // the slope vanishes
  double previous = Weight(0.0);
  for (int step = 1; step <= 113; ++step) {
    const double x = step / 100.0;
    const double value = Weight(x);
    EXPECT_LT(value, previous) << x;
    EXPECT_GT(value, 0.0) << x;
    EXPECT_EQ(value, Weight(-x)) << x;
    previous = value;
  }
}

TEST(Weight, IsFiniteAndNotNegativeForEveryInput) {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  const double inputs[] = {std::numeric_limits<double>::quiet_NaN(),
                           infinity,
                           -infinity,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           1e155};
  for (double x : inputs) {
    const double value = Weight(x);
    EXPECT_TRUE(std::isfinite(value)) << x;
    EXPECT_GE(value, 0.0) << x;
    EXPECT_LE(value, 1.0) << x;
  }
  EXPECT_EQ(Weight(std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(Weight(infinity), 0.0);
}

// The effect rounds sines and cosines to 1/65536; the host's must be far closer.
TEST(Maths, SineCosineAndSquareRootAreAccurate) {
  for (int step = -400; step <= 400; ++step) {
    const double radians = step * 0.01;
    EXPECT_NEAR(Sin(radians), std::sin(radians), 1e-9);
    EXPECT_NEAR(Cos(radians), std::cos(radians), 1e-9);
  }
  EXPECT_EQ(Sqrt(640.0 * 640 + 480 * 480), 800.0);
}

// The effect's rounding of a sine or cosine to Fixed: halves away from zero.
int64_t RoundedToFixed(double value) {
  const double scaled = value * 65536.0;
  return static_cast<int64_t>(value < 0.0 ? scaled - 0.5 : scaled + 0.5);
}

// How far value * 65536 lies from a half, where rounding to Fixed changes.
double DistanceFromTie(double value) {
  const double scaled = std::fabs(value * 65536.0);
  return std::fabs(scaled - std::floor(scaled) - 0.5);
}

// Every rotation the effect can ask for is theta = k / 65536 with |k| up to
// about 2^21: rounded to Fixed, the host's values must be the C library's,
// except where the exact value sits on a rounding tie.
TEST(Maths, SineAndCosineRoundToTheSameFixedAsTheCLibraryOverEveryEffectAngle) {
  int64_t nearTies = 0;
  for (int64_t k = -(int64_t{1} << 21); k <= (int64_t{1} << 21); ++k) {
    const double radians = static_cast<double>(k) / 65536.0;
    const double pairs[2][2] = {{Sin(radians), std::sin(radians)}, {Cos(radians), std::cos(radians)}};
    for (const auto& [host, library] : pairs) {
      if (RoundedToFixed(host) == RoundedToFixed(library)) continue;
      ASSERT_LT(DistanceFromTie(library), 1e-9) << "k = " << k;
      ++nearTies;
    }
  }
  EXPECT_LE(nearTies, 2);
}

TEST(Maths, SineAndCosineStayAccurateAcrossQuadrantsAndRanges) {
  const double starts[] = {0.0,   1.0e-300, 0.785398163397448, 1.5707963267948966, 2.356194490192345, 3.141592653589793,
                           100.0, 9.99e4};
  for (double start : starts) {
    for (int step = -500; step <= 500; ++step) {
      for (double sign : {1.0, -1.0}) {
        const double radians = sign * (start + step * 1.0e-3);
        ASSERT_NEAR(Sin(radians), std::sin(radians), 1e-15 + 1e-15 * start) << radians;
        ASSERT_NEAR(Cos(radians), std::cos(radians), 1e-15 + 1e-15 * start) << radians;
      }
    }
  }
  // Outside the reduced range and for non-finite input the C library answers.
  const double beyond[] = {1.0e5, -2.5e7, 1.0e300, std::numeric_limits<double>::infinity()};
  for (double radians : beyond) {
    EXPECT_EQ(std::isnan(Sin(radians)), std::isnan(std::sin(radians))) << radians;
    if (std::isfinite(radians)) {
      EXPECT_EQ(Sin(radians), std::sin(radians)) << radians;
      EXPECT_EQ(Cos(radians), std::cos(radians)) << radians;
    }
  }
  EXPECT_TRUE(std::isnan(Sin(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(Cos(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(Sin(0.0), 0.0);
  EXPECT_EQ(Cos(0.0), 1.0);
}

// The effect asks for a sine and then the cosine of the same angle; the cosine
// must not depend on whether a sine came first, nor on which.
TEST(Maths, CosineIsTheSameAfterTheSineOfItsAngleOrOfAnother) {
  for (int step = -2000; step <= 2000; ++step) {
    const double radians = step * 0.0031;
    const double alone = Cos(radians);
    (void)Sin(radians + 1.0);
    const double afterOtherSine = Cos(radians);
    (void)Sin(radians);
    const double afterItsSine = Cos(radians);
    EXPECT_EQ(std::bit_cast<uint64_t>(afterItsSine), std::bit_cast<uint64_t>(alone)) << radians;
    EXPECT_EQ(std::bit_cast<uint64_t>(afterOtherSine), std::bit_cast<uint64_t>(alone)) << radians;
  }
  (void)Sin(0.5);
  EXPECT_EQ(Cos(-0.5), Cos(0.5));  // another argument: computed, not the sine's cosine
  EXPECT_EQ(Cos(0.0), 1.0);
}

}  // namespace
}  // namespace velko::sim
