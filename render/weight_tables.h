// The two per-frame tables of the host's weighting function, sampled at every
// half pixel of distance from the centre, and the host handles that hold them.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// The render's two table handles. The end gives each allocated handle
// UnlockHandle then DisposeHandle (locked or not), GaussianWeights first; the
// results are not looked at.
struct WeightTableHandles {
  const UtilityCallbacks* utilities;
  HostHandle weights;
  HostHandle aaFactors;

  explicit WeightTableHandles(const UtilityCallbacks* hostUtilities)
      : utilities(hostUtilities), weights(nullptr), aaFactors(nullptr) {}
  ~WeightTableHandles();
  WeightTableHandles(const WeightTableHandles&) = delete;
  WeightTableHandles& operator=(const WeightTableHandles&) = delete;
};

inline uint64_t GaussianWeightsBytes(int32_t integerRadius) {
  return (2 * static_cast<uint64_t>(integerRadius) + 2) * sizeof(int32_t);
}
inline uint64_t AntiAliasFactorsBytes(int32_t integerRadius) {
  return (2 * static_cast<uint64_t>(integerRadius) + 1) * sizeof(int32_t);
}

// 2r + 1 entries: entry i + r = trunc(weight(|i| / r) * 0.5 * 65536) for i = -r..r,
// in that order. A zero radius asks for 0/0, that is NaN.
void FillAntiAliasFactors(int32_t* table, int32_t integerRadius, WeightFunction weight);

// 2r + 2 entries: entry i = trunc(weight(i / (1.75 r)) * 65536) for i = 0..2r+1,
// in that order. A zero radius asks for NaN, then +infinity.
void FillGaussianWeights(int32_t* table, int32_t integerRadius, WeightFunction weight);

}  // namespace velko
