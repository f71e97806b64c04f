// The two weight tables: which arguments the weighting function is asked for,
// in which order, and what the entries hold, including where the function gives
// back values that do not fit.
#include "render/weight_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velko {
namespace {

std::vector<double> arguments;
double answer = 0;  // NaN: the bell below; otherwise this constant
double RecordingWeight(double value) {
  arguments.push_back(value);
  return std::isnan(answer) ? std::exp(-4 * value * value) : answer;
}

class WeightTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arguments.clear();
    answer = std::numeric_limits<double>::quiet_NaN();
  }
};

TEST_F(WeightTablesTest, RadiusTwoAsksInOrderAndTruncates) {
  std::vector<int32_t> aaFactors(5), weights(6);
  FillAntiAliasFactors(aaFactors.data(), 2, RecordingWeight);
  EXPECT_EQ(arguments, (std::vector<double>{1, 0.5, 0, 0.5, 1}));
  for (size_t k = 0; k < aaFactors.size(); ++k) {
    EXPECT_EQ(aaFactors[k], static_cast<int32_t>(std::exp(-4 * arguments[k] * arguments[k]) * 0.5 * 65536));
  }
  arguments.clear();
  FillGaussianWeights(weights.data(), 2, RecordingWeight);
  EXPECT_EQ(arguments, (std::vector<double>{0, 1 / 3.5, 2 / 3.5, 3 / 3.5, 4 / 3.5, 5 / 3.5}));
  for (size_t i = 0; i < weights.size(); ++i) {
    EXPECT_EQ(weights[i], static_cast<int32_t>(std::exp(-4 * arguments[i] * arguments[i]) * 65536));
  }
  EXPECT_EQ(weights[0], 65536);
}

TEST_F(WeightTablesTest, TableSizesFollowTheIntegerRadius) {
  EXPECT_EQ(GaussianWeightsBytes(240), 482u * 4);
  EXPECT_EQ(AntiAliasFactorsBytes(240), 481u * 4);
  EXPECT_EQ(GaussianWeightsBytes(0), 8u);
  EXPECT_EQ(AntiAliasFactorsBytes(0), 4u);
  EXPECT_EQ(GaussianWeightsBytes(32768), 65538u * 4);
}

// A zero radius asks for 0/0 and 1/0; whatever the function answers there, and
// whatever it answers that does not fit 32 bits, the entries are defined.
TEST_F(WeightTablesTest, ZeroRadiusAndOutOfRangeAnswersGiveDefinedEntries) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double Infinity = std::numeric_limits<double>::infinity();
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  constexpr int32_t Min = std::numeric_limits<int32_t>::min();
  const struct {
    double answer;
    int32_t aaEntry, weightEntry;
  } cases[] = {
      {NaN, 0, 0}, {Infinity, Max, Max}, {-Infinity, Min, Min}, {1e12, Max, Max}, {1.0, 32768, 65536},
  };
  for (const auto& c : cases) {
    SetUp();
    answer = c.answer;
    int32_t aaFactors[1] = {7};
    int32_t weights[2] = {7, 7};
    FillAntiAliasFactors(aaFactors, 0, RecordingWeight);
    FillGaussianWeights(weights, 0, RecordingWeight);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_TRUE(std::isnan(arguments[0]));
    EXPECT_TRUE(std::isnan(arguments[1]));
    EXPECT_EQ(arguments[2], Infinity);
    EXPECT_EQ(aaFactors[0], c.aaEntry) << c.answer;
    EXPECT_EQ(weights[0], c.weightEntry) << c.answer;
    EXPECT_EQ(weights[1], c.weightEntry) << c.answer;
  }
}

}  // namespace
}  // namespace velko
