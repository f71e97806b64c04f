/*
 * Tests the pixel worlds and the EffectWorld records that describe them. A World owns its pixels
 * and hands out a record; CheckedStorageOf, GetPixelFormat and CopyWorld work from records, so
 * much of the testing alters copies of a record and expects a refusal. The rest covers the depth
 * lookups, the exceptions thrown for bad sizes and bad pixel access, and copying between worlds.
 */
#include "sim/engine/world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "host/codes.h"
#include "tests/sim_pixels/pixel_fixtures.h"

namespace velko::sim {
namespace {

TEST(World, RecordDescribesThePixelsOfEachDepth) {
  struct Case {
    PixelDepth depth;
    FourCharCode format;
    int64_t bytesPerPixel;
  };
  for (const Case& c : {Case{PixelDepth::Eight, PixelFormat8, 4}, Case{PixelDepth::Sixteen, PixelFormat16, 8},
                        Case{PixelDepth::Float, PixelFormatFloat, 16}}) {
    // The last argument is extra bytes per row: five 4-byte pixels plus 6 give 26. That is no
    // whole number of pixels, so rows must be stepped by rowBytes and not by width.
    World world(5, 3, c.depth, 6);
    const EffectWorld& record = *world.record();
    EXPECT_EQ(record.width, 5);
    EXPECT_EQ(record.height, 3);
    EXPECT_TRUE(testing::SameBytes(record.extent, HostRect{0, 0, 5, 3}));
    const std::optional<WorldStorage> storage = CheckedStorageOf(record);
    // Asserted, not expected, because the lines below dereference the optional.
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->data, world.data());
    EXPECT_EQ(storage->rowBytes, 5 * c.bytesPerPixel + 6);
    EXPECT_EQ(storage->pixelFormat, c.format);
    FourCharCode format = 0;
    EXPECT_EQ(GetPixelFormat(world.record(), &format), ErrNone);
    EXPECT_EQ(format, c.format);
  }
}

TEST(PixelDepthTable, AnswersBothWaysAndRefusesWhatIsNoDepth) {
  for (const PixelDepth depth : AllPixelDepths) {
    EXPECT_EQ(DepthOfPixelFormat(PixelFormatOfDepth(depth)), depth);
    // This holds only while each enumerator's numeric value is the bit count that DepthOfBits
    // accepts.
    EXPECT_EQ(DepthOfBits(static_cast<int64_t>(depth)), depth);
  }
  EXPECT_EQ(DepthOfPixelFormat(0), std::nullopt);
  EXPECT_EQ(DepthOfBits(24), std::nullopt);
  const auto notADepth = static_cast<PixelDepth>(24);
  EXPECT_THROW(BytesPerPixel(notADepth), std::invalid_argument);
  EXPECT_THROW(World(1, 1, notADepth), std::invalid_argument);
}

TEST(World, CheckedStorageRefusesRecordsItDidNotMakeOrThatWereChanged) {
  World world(4, 4, PixelDepth::Eight);
  struct Case {
    const char* what;
    void (*spoil)(EffectWorld&);
  };
  const Case cases[] = {{"never given storage", [](EffectWorld& w) { w = EffectWorld{}; }},
                        {"taller than its memory", [](EffectWorld& w) { w.height = 5; }},
                        {"wider than its rows", [](EffectWorld& w) { w.width = 5; }},
                        {"negative height", [](EffectWorld& w) { w.height = -1; }},
                        {"unknown pixel format",
                         [](EffectWorld& w) {
                           // StorageOf's result is edited as a local, so the change reaches the
                           // record only through SetStorage.
                           WorldStorage storage = StorageOf(w);
                           storage.pixelFormat = MakeFourCharCode("rgba");
                           SetStorage(w, storage);
                         }},
                        {"no data", [](EffectWorld& w) {
                           WorldStorage storage = StorageOf(w);
                           storage.data = nullptr;
                           SetStorage(w, storage);
                         }}};
  for (const Case& c : cases) {
    // Each case spoils a fresh copy, so faults do not add up and the world's own record stays
    // valid for the checks after the loop.
    EffectWorld record = *world.record();
    c.spoil(record);
    EXPECT_FALSE(CheckedStorageOf(record)) << c.what;
    FourCharCode format = 0;
    EXPECT_EQ(GetPixelFormat(&record, &format), ErrBadHostCall) << c.what;
  }
  EXPECT_EQ(GetPixelFormat(nullptr, nullptr), ErrBadHostCall);
  EXPECT_EQ(GetPixelFormat(world.record(), nullptr), ErrBadHostCall);
  EffectWorld smaller = *world.record();  // a smaller view of the same pixels is fine
  smaller.height = 2;
  // The size is an upper bound, not an exact match: two rows fit in memory made for four.
  EXPECT_TRUE(CheckedStorageOf(smaller));
}

TEST(World, RefusesNegativeSizesAndWrongPixelAccess) {
  EXPECT_THROW(World(-1, 2, PixelDepth::Eight), std::invalid_argument);
  // Two 4-byte pixels need 8 bytes, and a padding of -4 would leave a row only 4.
  EXPECT_THROW(World(2, 2, PixelDepth::Eight, -4), std::invalid_argument);
  World world(2, 2, PixelDepth::Sixteen);
  // The coordinates are in range, so only the pixel type can cause this throw; out_of_range also
  // derives from logic_error and would otherwise satisfy it.
  EXPECT_THROW(world.at<Pixel8>(0, 0), std::logic_error);
  // Column 2 is the first one past a width of 2.
  EXPECT_THROW(world.at<Pixel16>(2, 0), std::out_of_range);
  EXPECT_THROW(world.row<Pixel16>(-1), std::out_of_range);
  EXPECT_NO_THROW(World(0, 0, PixelDepth::Float));
}

TEST(CopyWorld, CopiesEveryPixelBetweenDifferentRowPaddings) {
  const World source = testing::NoiseWorld<Pixel16>(5, 4);  // padded rows
  World destination(5, 4, PixelDepth::Sixteen);
  destination.setExtent(HostRect{1, 1, 2, 2});  // extents do not limit the copy
  ASSERT_EQ(CopyWorld(source.record(), destination.record()), ErrNone);
  EXPECT_TRUE(SamePixels(source, destination));
  // Source and destination may be the same world; the copy must succeed and leave the pixels as
  // they were.
  EXPECT_EQ(CopyWorld(destination.record(), destination.record()), ErrNone);
  EXPECT_TRUE(SamePixels(source, destination));
}

TEST(CopyWorld, RefusesMismatchedWorldsAndLeavesTheDestinationAlone) {
  const World source = testing::NoiseWorld<Pixel8>(4, 3);
  World otherDepth(4, 3, PixelDepth::Float);
  World narrower(3, 3, PixelDepth::Eight);
  World shorter(4, 2, PixelDepth::Eight);
  // The size matches the source, so the absent storage is the only ground for refusing this
  // record.
  EffectWorld forged{};
  forged.width = 4;
  forged.height = 3;
  // The cast gives the null the same type as the other entries, which the braced list needs to
  // deduce its element type.
  for (EffectWorld* destination :
       {otherDepth.record(), narrower.record(), shorter.record(), &forged, static_cast<EffectWorld*>(nullptr)}) {
    EXPECT_EQ(CopyWorld(source.record(), destination), ErrBadHostCall);
  }
  EXPECT_EQ(CopyWorld(nullptr, narrower.record()), ErrBadHostCall);
  // Nothing has drawn into these worlds, so after the refused copies they must still equal newly
  // made ones.
  EXPECT_TRUE(SamePixels(narrower, World(3, 3, PixelDepth::Eight)));
  EXPECT_TRUE(SamePixels(otherDepth, World(4, 3, PixelDepth::Float)));
}

}  // namespace
}  // namespace velko::sim
