#include "render/weight_tables.h"

#include <initializer_list>
#include <limits>

#include "render/fixed_point.h"

namespace velko {
namespace {

// numerator / denominator with the IEEE answers for a zero denominator spelt
// out, so a zero radius hands the weighting function NaN and infinity without
// a division by zero.
double WeightArgument(double numerator, double denominator) {
  if (denominator == 0.0) {
    return numerator == 0.0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  }
  return numerator / denominator;
}

}  // namespace

WeightTableHandles::~WeightTableHandles() {
  for (HostHandle handle : {weights, aaFactors}) {
    if (handle == nullptr) continue;
    (void)utilities->UnlockHandle(handle);
    (void)utilities->DisposeHandle(handle);
  }
}

void FillAntiAliasFactors(int32_t* table, int32_t integerRadius, WeightFunction weight) {
  for (int32_t i = -integerRadius; i <= integerRadius; ++i) {
    const double distance = i < 0 ? -static_cast<double>(i) : static_cast<double>(i);
    // A weight that is not finite or beyond 32 bits saturates (NaN gives 0).
    table[i + integerRadius] = TruncToInt32(weight(WeightArgument(distance, integerRadius)) * 0.5 * 65536.0);
  }
}

void FillGaussianWeights(int32_t* table, int32_t integerRadius, WeightFunction weight) {
  const double reach = integerRadius * 1.75;
  for (int32_t i = 0; i <= 2 * integerRadius + 1; ++i) {
    table[i] = TruncToInt32(weight(WeightArgument(i, reach)) * 65536.0);
  }
}

}  // namespace velko
