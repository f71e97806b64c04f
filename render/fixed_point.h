// Conversions of the renderer's double arithmetic back to integers. Every
// double that becomes an integer goes through one of these, so a NaN, an
// infinity or a value beyond the target range has a defined result.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "host/types.h"

namespace velko {

#if defined(__SSE2__) || defined(_M_X64)
// Without branches (compilers turn the plain comparisons back into jumps):
// NaN is masked to 0.0, minsd and maxsd clamp to [-2^31, 2^31 - 1], and the
// conversion then only sees values it truncates exactly. A value in
// (2^31 - 1, 2^31) or (-2^31 - 1, -2^31) truncates to the bound it is clamped
// to, so the results are those of the plain comparisons.
inline __m128d ClampedToInt32Range(__m128d value) {
  return _mm_max_sd(_mm_min_sd(value, _mm_set_sd(2147483647.0)), _mm_set_sd(-2147483648.0));
}
inline int32_t TruncClampedToInt32(__m128d value) { return _mm_cvttsd_si32(ClampedToInt32Range(value)); }
inline __m128d OrderedOrZero(__m128d value) { return _mm_and_pd(value, _mm_cmpord_sd(value, value)); }

// Truncation toward zero of a value that is not NaN, saturating at the int32
// range.
inline int32_t TruncOrderedToInt32(double value) { return TruncClampedToInt32(_mm_set_sd(value)); }

// Truncation toward zero, saturating at the int32 range; NaN gives 0.
inline int32_t TruncToInt32(double value) { return TruncClampedToInt32(OrderedOrZero(_mm_set_sd(value))); }

// The same truncations back as doubles, for arithmetic that goes on in double:
// the packed conversions keep the value in its register, with no round trip
// through an integer register.
inline double TruncOrderedToInt32AsDouble(double value) {
  return _mm_cvtsd_f64(_mm_cvtepi32_pd(_mm_cvttpd_epi32(ClampedToInt32Range(_mm_set_sd(value)))));
}
inline double TruncToInt32AsDouble(double value) {
  return _mm_cvtsd_f64(_mm_cvtepi32_pd(_mm_cvttpd_epi32(ClampedToInt32Range(OrderedOrZero(_mm_set_sd(value))))));
}
#else
inline int32_t TruncOrderedToInt32(double value) {
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

inline int32_t TruncToInt32(double value) { return value == value ? TruncOrderedToInt32(value) : 0; }

inline double TruncOrderedToInt32AsDouble(double value) { return TruncOrderedToInt32(value); }
inline double TruncToInt32AsDouble(double value) { return TruncToInt32(value); }
#endif

// The same at the int64 range, for offsets that may leave 32 bits.
constexpr int64_t TruncToInt64(double value) {
  if (!(value == value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Clamps that compile to conditional moves.
constexpr int32_t SaturateToInt32(int64_t value) {
  const int64_t belowTop = value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : value;
  return static_cast<int32_t>(belowTop < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                                             : belowTop);
}

// trunc(a * b / 65536) in double, saturated as TruncToInt32 does, without the
// double arithmetic: where |a * b| < 2^53 the double product is exact and the
// integer division truncates toward zero in the same way; beyond that the
// quotient exceeds 2^37 and saturates on either path.
// Both operands are int32 values; 64-bit parameters spare a caller that holds
// one in 64 bits the sign extension.
constexpr int32_t TruncatedFixedProduct(int64_t a, int64_t b) { return SaturateToInt32(a * b / 65536); }

// value * 65536 with halves rounded away from zero; zero and NaN take the
// non-negative branch. The half takes the value's sign instead of a branch:
// only -0.0 and NaNs with the sign bit differ from the branch, and there the
// sum truncates to 0 either way.
inline Fixed RoundToFixed(double value) { return TruncToInt32(value * 65536.0 + std::copysign(0.5, value)); }
// RoundToFixed(value) as a double.
inline double RoundToFixedAsDouble(double value) {
  return TruncToInt32AsDouble(value * 65536.0 + std::copysign(0.5, value));
}

}  // namespace velko
