// The distance table against its rule, and FastDistance against the plain
// 32-bit procedure and a double reference.
#include "render/distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace velko {
namespace {

DistanceTable BuiltTable() {
  DistanceTable table{};
  BuildDistanceTable(&table);
  return table;
}

// e is 16384 * sqrt(1 + (i/256)^2) rounded to nearest exactly when
// (2e - 1)^2 <= 4 * 16384^2 * (65536 + i^2) / 65536 < (2e + 1)^2, all integers.
bool IsNearestEntry(int64_t index, int64_t entry) {
  const int64_t scaledSquare = 4 * 16384 * 16384 / 65536 * (65536 + index * index);
  return (2 * entry - 1) * (2 * entry - 1) <= scaledSquare && scaledSquare < (2 * entry + 1) * (2 * entry + 1);
}

TEST(DistanceTable, EveryEntryIsTheNearestIntegerToItsFactor) {
  const DistanceTable table = BuiltTable();
  for (int64_t index = 0; index < DistanceTableSize; ++index) {
    EXPECT_TRUE(IsNearestEntry(index, table.entries[static_cast<size_t>(index)])) << "index " << index;
    if (index > 0) {
      EXPECT_GE(table.entries[static_cast<size_t>(index)], table.entries[static_cast<size_t>(index - 1)]);
    }
  }
}

TEST(DistanceTable, TellingRows) {
  const DistanceTable table = BuiltTable();
  const struct {
    size_t index;
    uint16_t entry;
  } rows[] = {{0, 16384},  {1, 16384},  {2, 16384},   {3, 16385},   {4, 16386},   {5, 16387},
              {6, 16388},  {7, 16390},  {8, 16392},   {9, 16394},   {10, 16396},  {11, 16399},
              {32, 16512}, {64, 16888}, {128, 18318}, {192, 20480}, {255, 23125}, {256, 23170}};
  for (const auto& row : rows) EXPECT_EQ(table.entries[row.index], row.entry) << "index " << row.index;
}

// The procedure exactly as it runs in 32 bits, valid where nothing leaves them.
int32_t LiteralFastDistance(const DistanceTable& table, int32_t a, int32_t b) {
  int32_t larger = a < 0 ? -a : a;
  int32_t smaller = b < 0 ? -b : b;
  if (larger < smaller) std::swap(larger, smaller);
  if (larger == 0) return 0;
  const int32_t index = (smaller << 8) / larger;
  const int32_t product = static_cast<int32_t>(table.entries[static_cast<size_t>(index)]) * larger;
  return product >> 14;
}

TEST(FastDistance, WorkedCases) {
  const DistanceTable table = BuiltTable();
  const struct {
    int32_t a, b, length;
  } cases[] = {
      {0, 0, 0},       {3, 4, 5}, {-3, -4, 5},     {-7, 0, 7},     {0, -7, 7}, {5, 5, 7},
      {100, 100, 141}, {2, 3, 3}, {1000, 1, 1000}, {256, 32, 258},  // entry 32 was rounded up: above the true 257.99
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FastDistance(&table, c.a, c.b), c.length) << c.a << ", " << c.b;
    EXPECT_EQ(FastDistance(&table, c.b, c.a), c.length) << c.b << ", " << c.a;
  }
}

TEST(FastDistance, IsSymmetricInSignAndOrder) {
  const DistanceTable table = BuiltTable();
  for (int32_t a = -70; a <= 70; a += 3) {
    for (int32_t b = -70; b <= 70; b += 7) {
      const int32_t length = FastDistance(&table, a * 977, b * 1013);
      EXPECT_EQ(FastDistance(&table, -a * 977, b * 1013), length);
      EXPECT_EQ(FastDistance(&table, a * 977, -b * 1013), length);
      EXPECT_EQ(FastDistance(&table, b * 1013, a * 977), length);
    }
  }
}

// Over the range the renderer uses (lengths up to 32767), the result equals the
// 32-bit procedure and lies within its error bounds of the true length: never
// one unit above, and below by at most the cut ratio (under 0.28 % of the
// longer side) plus the final rounding down.
TEST(FastDistance, DenseSweepMatchesTheProcedureAndTheTrueLength) {
  const DistanceTable table = BuiltTable();
  for (int32_t a = -23000; a <= 23000; a += 37) {
    for (int32_t b = -23000; b <= 23000; b += 41) {
      const int32_t length = FastDistance(&table, a, b);
      ASSERT_EQ(length, LiteralFastDistance(table, a, b)) << a << ", " << b;
      const double exact = std::hypot(a, b);
      const double larger = std::max(std::abs(a), std::abs(b));
      ASSERT_LT(length, exact + 1.0) << a << ", " << b;
      ASSERT_GE(length, exact - larger * 0.0028 - 1.0) << a << ", " << b;
    }
  }
  for (int32_t a = 0; a <= 600; ++a) {
    for (int32_t b = 0; b <= 600; ++b) ASSERT_EQ(FastDistance(&table, a, b), LiteralFastDistance(table, a, b));
  }
}

// The procedure on 64-bit magnitudes, saturated at INT32_MAX: the defined
// answer for every input, and the 32-bit procedure wherever that one fits.
int32_t WideFastDistance(const DistanceTable& table, int32_t a, int32_t b) {
  int64_t larger = std::abs(int64_t{a});
  int64_t smaller = std::abs(int64_t{b});
  if (larger < smaller) std::swap(larger, smaller);
  if (larger == 0) return 0;
  const int64_t length = int64_t{table.entries[static_cast<size_t>(smaller * 256 / larger)]} * larger >> 14;
  return static_cast<int32_t>(std::min<int64_t>(length, std::numeric_limits<int32_t>::max()));
}

// Around the sizes where the arithmetic changes (2^19, the most the pixel
// functions measure; 2^23, where the shifted ratio leaves 32 bits; 2^31), with
// the shorter side on and next to every ratio step, in all sign combinations.
TEST(FastDistance, EdgesOfTheRangesMatchTheWideProcedure) {
  const DistanceTable table = BuiltTable();
  const int64_t largerSides[] = {1,
                                 2,
                                 255,
                                 256,
                                 (1 << 19) - 1,
                                 1 << 19,
                                 (1 << 19) + 1,
                                 (1 << 22) + 3,
                                 (1 << 23) - 2,
                                 (1 << 23) - 1,
                                 1 << 23,
                                 (1 << 23) + 1,
                                 1000000007,
                                 2147483646,
                                 2147483647,
                                 2147483648};
  for (const int64_t larger : largerSides) {
    for (int64_t step = 0; step <= 256; ++step) {
      for (int64_t nudge = -1; nudge <= 1; ++nudge) {
        const int64_t smaller = std::clamp<int64_t>(larger * step / 256 + nudge, 0, larger);
        for (const int64_t signA : {1, -1}) {
          for (const int64_t signB : {1, -1}) {
            // +2^31 is not an int32; only its negative stands for it.
            if ((larger == 2147483648 && signA > 0) || (smaller == 2147483648 && signB > 0)) continue;
            const auto a = static_cast<int32_t>(signA * larger);
            const auto b = static_cast<int32_t>(signB * smaller);
            ASSERT_EQ(FastDistance(&table, a, b), WideFastDistance(table, a, b)) << a << ", " << b;
            ASSERT_EQ(FastDistance(&table, b, a), WideFastDistance(table, a, b)) << b << ", " << a;
          }
        }
      }
    }
  }
}

// Beyond the 32-bit range the result is still defined: at least the longer
// side (no entry is below 1.0) and saturated rather than wrapped.
TEST(FastDistance, ExtremeInputsSaturateInsteadOfWrapping) {
  const DistanceTable table = BuiltTable();
  constexpr int32_t Min = std::numeric_limits<int32_t>::min();
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t a, b, length;
  } cases[] = {
      {Min, 0, Max},
      {0, Min, Max},
      {Min, Min, Max},
      {Max, Max, Max},
      {1 << 23, 0, 1 << 23},         // the shift of the ratio would leave 32 bits
      {1 << 23, 1 << 23, 11863040},  // 2^23 * 23170 / 16384
      {100000, 100000, 141418},      // product beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FastDistance(&table, c.a, c.b), c.length) << c.a << ", " << c.b;
    EXPECT_EQ(FastDistance(&table, c.b, c.a), c.length) << c.b << ", " << c.a;
  }
}

}  // namespace
}  // namespace velko
