// Conversions of the renderer's double arithmetic back to integers. Every
// double that becomes an integer goes through one of these, so a NaN, an
// infinity or a value beyond the target range has a defined result.
#pragma once

#include <cstdint>
#include <limits>

#include "host/types.h"

namespace velko {

// Truncation toward zero, saturating at the int32 range; NaN gives 0.
constexpr int32_t TruncToInt32(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The same at the int64 range, for offsets that may leave 32 bits.
constexpr int64_t TruncToInt64(double value) {
  if (!(value == value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

constexpr int32_t SaturateToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// trunc(a * b / 65536) in double, saturated as TruncToInt32 does, without the
// double arithmetic: where |a * b| < 2^53 the double product is exact and the
// integer division truncates toward zero in the same way; beyond that the
// quotient exceeds 2^37 and saturates on either path.
constexpr int32_t TruncatedFixedProduct(int32_t a, int32_t b) {
  return SaturateToInt32(int64_t{a} * b / 65536);
}

// value * 65536 with halves rounded away from zero; zero and NaN take the
// non-negative branch.
constexpr Fixed RoundToFixed(double value) {
  const double scaled = value * 65536.0;
  return TruncToInt32(value < 0.0 ? scaled - 0.5 : scaled + 0.5);
}

}  // namespace velko
