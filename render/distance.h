// Integer length of a vector without square root or floating point: one table
// read, one division, one multiplication and one shift.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace velko {

inline constexpr int DistanceTableSize = 257;

// Entry i is 16384 * sqrt(1 + (i/256)^2) rounded to nearest: the length factor,
// with 14 fraction bits, of a vector whose shorter side is i/256 of its longer.
struct DistanceTable {
  std::array<uint16_t, DistanceTableSize> entries;
};

void BuildDistanceTable(DistanceTable* table);

// |value| without sign: |INT32_MIN| is 2^31, which int32 cannot hold. No
// branch: a negative value's all-ones sign mask flips the bits and adds one.
inline uint32_t Magnitude(int32_t value) {
  const auto signMask = static_cast<uint32_t>(value >> 31);
  return (static_cast<uint32_t>(value) ^ signMask) - signMask;
}
inline uint64_t Magnitude(int64_t value) {
  const auto signMask = static_cast<uint64_t>(value >> 63);
  return (static_cast<uint64_t>(value) ^ signMask) - signMask;
}

// Largest longer side for which OrderedLength is the 32-bit procedure itself:
// smaller << 8 then fits 32 bits.
inline constexpr uint32_t OrderedLengthLimit = (1u << 23) - 1;

// The ratio index, table read and product of FastDistance for magnitudes
// already ordered, 0 <= smaller <= larger <= OrderedLengthLimit. The result is
// at least larger (no entry is below 1.0) and below 2^24. A zero vector is
// divided as 0 / 1: index 0 and length 0, the answer for it, without a branch
// around the division. The 32-bit integer division measured quicker than a
// truncated double quotient (exact too, but two conversions and a divsd longer).
inline uint32_t OrderedLength(const DistanceTable* table, uint32_t larger, uint32_t smaller) {
  const uint32_t index = (smaller << 8) / std::max(larger, 1u);
  return static_cast<uint32_t>((uint64_t{table->entries[index]} * larger) >> 14);
}

// Approximate length of (a, b) in their own unit, mostly rounded down. Exact to
// the 32-bit procedure wherever its intermediates fit 32 bits (|a|, |b| below
// 2^23 and a result up to 32767); beyond that the arithmetic is 64-bit and the
// result saturates at INT32_MAX, so every input has a defined answer.
inline int32_t FastDistance(const DistanceTable* table, int32_t a, int32_t b) {
  const uint32_t magnitudeA = Magnitude(a);
  const uint32_t magnitudeB = Magnitude(b);
  const uint32_t larger = std::max(magnitudeA, magnitudeB);
  const uint32_t smaller = std::min(magnitudeA, magnitudeB);
  if (larger <= OrderedLengthLimit) return static_cast<int32_t>(OrderedLength(table, larger, smaller));
  const auto index = static_cast<size_t>((uint64_t{smaller} << 8) / larger);
  const uint64_t length = (uint64_t{table->entries[index]} * larger) >> 14;
  constexpr auto Top = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(length > Top ? Top : length);
}

}  // namespace velko
