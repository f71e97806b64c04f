// Integer length of a vector without square root or floating point: one table
// read, one division, one multiplication and one shift.
#pragma once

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

// Approximate length of (a, b) in their own unit, mostly rounded down. Exact to
// the 32-bit procedure wherever its intermediates fit 32 bits (|a|, |b| below
// 2^23 and a result up to 32767); beyond that the arithmetic is 64-bit and the
// result saturates at INT32_MAX, so every input has a defined answer.
inline int32_t FastDistance(const DistanceTable* table, int32_t a, int32_t b) {
  // Magnitudes as unsigned: |INT32_MIN| is 2^31, which int32 cannot hold.
  uint32_t larger = a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  uint32_t smaller = b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b);
  if (larger < smaller) {
    const uint32_t swap = larger;
    larger = smaller;
    smaller = swap;
  }
  if (larger == 0) return 0;
  // smaller <= larger, so the index lies in 0..256 and truncates toward zero.
  const uint32_t index = larger < (1u << 23) ? (smaller << 8) / larger
                                             : static_cast<uint32_t>((static_cast<uint64_t>(smaller) << 8) / larger);
  const uint64_t length = (static_cast<uint64_t>(table->entries[index]) * larger) >> 14;
  return length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(length);
}

}  // namespace velko
