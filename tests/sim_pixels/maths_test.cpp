#include "sim/maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velko::sim {
namespace {

TEST(Weight, IsABellFromOneAtZeroToBelowTwoHundredthsAtOne) {
  EXPECT_EQ(Weight(0.0), 1.0);
  EXPECT_LT(Weight(1.0), 0.02);
  EXPECT_GT(Weight(1.0), 0.0);
  double previous = Weight(0.0);
  for (int step = 1; step <= 300; ++step) {
    const double x = step / 100.0;
    const double value = Weight(x);
    EXPECT_LT(value, previous) << x;
    EXPECT_GE(value, 0.0) << x;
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

}  // namespace
}  // namespace velko::sim
