/*
 * Checks which requests the per-pixel iteration refuses and that a refusal comes before the first
 * pixel is visited. Each test passes the fixture's counter as the context of CountCall, so the
 * count shows how many pixels were reached. The counter is a plain int, which is enough because
 * the pool has one thread; a larger pool would need an atomic.
 */
#include "sim/engine/iterate.h"

#include <gtest/gtest.h>

#include <limits>

#include "host/codes.h"
#include "sim/engine/world.h"

namespace velko::sim {
namespace {

int32_t CountCall(void* context, int32_t, int32_t, Pixel8*, Pixel8*) {
  ++*static_cast<int*>(context);
  return ErrNone;
}

struct IterateRefusal : ::testing::Test {
  ThreadPool pool{1};
  World source{8, 6, PixelDepth::Eight};
  World destination{8, 6, PixelDepth::Eight};
  // Half as wide as the source, so an area can fit the source and still overrun the destination.
  World smallDestination{4, 6, PixelDepth::Eight};
  // Same size as the 8-bit worlds, so only the depth can be the reason for refusing it.
  World sixteen{8, 6, PixelDepth::Sixteen};
  int calls = 0;
};

TEST_F(IterateRefusal, RefusesAreasOutsideEitherWorldOrInsideOut) {
  // With these limits as edges, right minus left is 4294967295, which overflows 32 bits; the
  // bounds must be compared without relying on that difference.
  constexpr int32_t most = std::numeric_limits<int32_t>::max(), least = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* what;
    HostRect area;
    bool smallDestination;
  };
  const Case cases[] = {
      {"negative left", {-1, 0, 4, 6}, false},
      {"negative top", {0, -1, 8, 6}, false},
      {"right beyond the width", {0, 0, 9, 6}, false},
      {"bottom beyond the height", {0, 0, 8, 7}, false},
      {"right before left", {5, 0, 4, 6}, false},
      {"bottom above top", {0, 4, 8, 3}, false},
      {"extreme values", {least, least, most, most}, false},
      {"inside the source, beyond the destination", {0, 0, 8, 6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EffectWorld* to = c.smallDestination ? smallDestination.record() : destination.record();
    EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &c.area, &calls, CountCall, to), ErrBadHostCall);
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(IterateRefusal, RefusesBadArguments) {
  HostRect area{0, 0, 8, 6};
  // The size fits the area and all other fields are zero, so a check of width and height alone
  // would let this record through.
  EffectWorld forged{};
  forged.width = 8;
  forged.height = 6;
  EXPECT_EQ(IterateWorld<Pixel8>(pool, nullptr, &area, &calls, CountCall, destination.record()), ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), nullptr, &calls, CountCall, destination.record()),
            ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &area, &calls, nullptr, destination.record()), ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &area, &calls, CountCall, nullptr), ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, &forged, &area, &calls, CountCall, destination.record()), ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, sixteen.record(), &area, &calls, CountCall, destination.record()),
            ErrBadHostCall);
  EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &area, &calls, CountCall, sixteen.record()), ErrBadHostCall);
  EXPECT_EQ(calls, 0);
}

TEST_F(IterateRefusal, HostCallNeedsTheAreasRowCountAndAStartOfZeroOrMore) {
  HostRect area{1, 2, 7, 5};
  struct Case {
    int32_t start, rowCount, result;
  };
  // The area spans rows 2 to 4, so only a row count of 3 is accepted. A start of 4 neither moves
  // nor shortens the work: both accepted cases visit 6 * 3 = 18 pixels.
  for (const Case& c :
       {Case{0, 3, ErrNone}, Case{4, 3, ErrNone}, Case{0, 2, ErrBadHostCall}, Case{0, -3, ErrBadHostCall},
        Case{-1, 3, ErrBadHostCall}, Case{0, std::numeric_limits<int32_t>::min(), ErrBadHostCall}}) {
    calls = 0;
    EXPECT_EQ(IterateHostCall<Pixel8>(pool, c.start, c.rowCount, source.record(), &area, &calls, CountCall,
                                      destination.record()),
              c.result)
        << c.start << ", " << c.rowCount;
    EXPECT_EQ(calls, c.result == ErrNone ? 18 : 0);
  }
}

// Equal edges mean an empty area, not an inside-out one. Right and bottom are exclusive, so edges
// lying on the world's own width 8 or height 6 are still within range.
TEST_F(IterateRefusal, EmptyAreaSucceedsWithoutACall) {
  for (const HostRect& area : {HostRect{3, 2, 3, 5}, HostRect{0, 6, 8, 6}, HostRect{8, 0, 8, 6}}) {
    EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &area, &calls, CountCall, destination.record()), ErrNone);
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velko::sim
