/*
 * Checks how option texts become values: keyframe tracks, frame ranges, sizes, ratios, frame rates
 * and file name patterns. Each reader either returns a value that is compared field by field or
 * throws UsageError. Some results are carried one step further: a track into frame numbers or host
 * tracks, a pattern into the file name of a frame. Most tests walk a table and print the case's
 * text on failure, so a new case is usually one more entry. They share no state and touch no
 * files.
 */
#include "frontend/text_parse.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <optional>

#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"

namespace velko::frontend {
namespace {

TEST(ParseTrack, ReadsConstantsAndKeyframes) {
  // A value without a time is a track of one key.
  const Track<1> constant = ParseTrack<1>("+45.5", "--angle");
  ASSERT_EQ(constant.size(), 1u);
  EXPECT_EQ(constant[0].value[0], 45.5);

  const Track<1> keyed = ParseTrack<1>("0@0,720@48,-90@2.5s", "--angle");
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[1].value[0], 720);
  EXPECT_EQ(keyed[1].at.amount, 48);
  EXPECT_FALSE(keyed[1].at.inSeconds);
  EXPECT_EQ(keyed[2].value[0], -90);
  EXPECT_TRUE(keyed[2].at.inSeconds);
  // A key keeps its seconds as written, and only the frame rate turns them into a frame: 2.5 s at
  // 24 is frame 60.
  EXPECT_EQ(KeyFrameNumber(keyed[2].at, 24), 60);

  // Commas part both the numbers of a point and the keys, so the count of numbers decides: this is
  // (10, 20) at frame 0 and (30.5, 40) at frame 12.
  const Track<2> points = ParseTrack<2>("10,20@0,30.5,40@12", "--center");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].value[0], 30.5);
  EXPECT_EQ(points[1].value[1], 40);
  EXPECT_EQ(points[1].at.amount, 12);
}

TEST(ParseTrack, RefusesMalformedLists) {
  const char* const scalarCases[] = {
      "",      "abc", "nan",      "inf",   "-inf",  "1e999", "12@",  "12@x",
      "1@0,2", "1,2", "1@0,,2@3", "1@1.5", "1@2ss", "1 2",   "0x10", "1@99999999999",
  };
  for (const char* text : scalarCases) {
    EXPECT_THROW(ParseTrack<1>(text, "--angle"), UsageError) << text;
  }
  // A point needs exactly two numbers in every key, and once there are several keys each needs its
  // time.
  const char* const pointCases[] = {"10", "10,20,30", "10@0,20", "10,nan", "10,20@0,30,40"};
  for (const char* text : pointCases) {
    EXPECT_THROW(ParseTrack<2>(text, "--center"), UsageError) << text;
  }
}

TEST(ParseOptionValues, AcceptsAndRefusesRangesSizesAndRatios) {
  EXPECT_EQ(ParseFrameRange("3-7").first, 3);
  EXPECT_EQ(ParseFrameRange("3-7").last, 7);
  EXPECT_EQ(ParseFrameRange("5").last, 5);
  // The minus sign only parts the two ends, so a range cannot start below zero, nor may it run
  // backwards.
  for (const char* text : {"7-3", "-1", "1-2-3", "a-b", ""}) {
    EXPECT_THROW(ParseFrameRange(text), UsageError) << text;
  }
  EXPECT_EQ(ParseSize("64x32").width, 64);
  EXPECT_EQ(ParseSize("64x32").height, 32);
  for (const char* text : {"64", "0x32", "64x-1", "64x32x2", "x"}) {
    EXPECT_THROW(ParseSize(text), UsageError) << text;
  }
  EXPECT_EQ(ParsePositiveRatio("4/3", "--pixel-aspect").numerator, 4);
  EXPECT_EQ(ParsePositiveRatio("4/3", "--pixel-aspect").denominator, 3u);
  EXPECT_EQ(ParsePositiveRatio("2", "--pixel-aspect").denominator, 1u);
  for (const char* text : {"0/1", "1/0", "-1/2", "1/2/3", "1.5/2"}) {
    EXPECT_THROW(ParsePositiveRatio(text, "--pixel-aspect"), UsageError) << text;
  }
}

TEST(FramePattern, NamesFramesAndRefusesAmbiguousNames) {
  struct Case {
    const char* pattern;
    int64_t frame;
    const char* name;
  };
  // The width is a minimum, so 12345 keeps all its digits. It counts digits without the sign: -5
  // in %03d gives -005, where printf would give -05.
  const Case cases[] = {
      {"shot.%04d.exr", 7, "shot.0007.exr"},
      {"shot.%04d.exr", 12345, "shot.12345.exr"},
      {"f%d.png", 3, "f3.png"},
      {"100%%/f_%02d.png", 1, "100%/f_01.png"},
      {"f%03d", -5, "f-005"},
      // The lowest frame has no positive counterpart in 64 bits.
      {"f%d", std::numeric_limits<int64_t>::min(), "f-9223372036854775808"},
  };
  for (const Case& c : cases) {
    const auto pattern = FindFramePattern(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(FrameFileName(*pattern, c.frame), c.name);
  }
  // A name without a frame field is no error, just no pattern; a malformed or second field throws.
  EXPECT_FALSE(FindFramePattern("still.png"));
  for (const char* text : {"a%d%d.png", "a%s.png", "a%4d.png", "a%.png", "a%"}) {
    EXPECT_THROW(FindFramePattern(text), UsageError) << text;
  }
}

// Keys in seconds may reach no further than keys in frames: beyond, the
// interpolation between two keys overflowed and the parameter became 0.
TEST(HostTracks, RefuseKeysInSecondsBeyondTheFramesOfKeysInFrames) {
  // The text itself parses; the refusal comes when the rate turns seconds into frames.
  const EffectTracks far{ParseTrack<1>("90@-1e306s,180@0", "--angle"), std::nullopt, std::nullopt};
  EXPECT_THROW(HostTracksOf(far, 1000), UsageError);
  // At 1000 frames per second this is frame -2147483000, just within 32 bits; one second further
  // would fall outside.
  const EffectTracks farEnough{ParseTrack<1>("90@-2147483s,180@0", "--angle"), std::nullopt, std::nullopt};
  ASSERT_EQ(HostTracksOf(farEnough, 1000).size(), 1u);
  // Two keys on the same frame count as out of order. This too shows only here, because parsing
  // accepts them.
  const EffectTracks outOfOrder{ParseTrack<1>("1@1,2@1", "--angle"), std::nullopt, std::nullopt};
  EXPECT_THROW(HostTracksOf(outOfOrder, 24), UsageError);
}

// A text and the ratio it reads as.
struct RatioCase {
  const char* text;
  int32_t numerator;
  uint32_t denominator;
};

// Both parts are compared as they stand, so a parser must return lowest terms: "24.0" has to give
// 24/1, not 240/10.
template <class Parse>
void ExpectRatios(std::initializer_list<RatioCase> cases, Parse parse) {
  for (const RatioCase& c : cases) {
    const Ratio ratio = parse(c.text);
    EXPECT_EQ(ratio.numerator, c.numerator) << c.text;
    EXPECT_EQ(ratio.denominator, c.denominator) << c.text;
  }
}

// The 1000/1001 rates of video, as people write them, are those rates; other
// decimals and every ratio are read as they stand.
TEST(ParseFrameRate, ReadsVideosDecimalRatesAsTheirOwn) {
  // 24000/1001 is about 23.97602, so 23.976 and 23.98 both mean it. 29.9 is no rounding of
  // 30000/1001, about 29.97003, and stays 299/10.
  ExpectRatios({{"29.97", 30000, 1001},
                {"23.976", 24000, 1001},
                {"23.98", 24000, 1001},
                {"47.952", 48000, 1001},
                {"59.94", 60000, 1001},
                {"119.88", 120000, 1001},
                {"2997/100", 2997, 100},
                {"24.0", 24, 1},
                {"29.9", 299, 10},
                {"30", 30, 1},
                {"12.5", 25, 2}},
               [](const char* text) { return ParseFrameRate(text, "--fps"); });
}

// A pixel aspect reaches the host as the ratio the file means by it: a
// clip's 8:9, an OpenEXR's float of it, a PNG's 1000:889; held within range.
TEST(RatioNear, GivesTheRatioAFilesAspectStandsFor) {
  struct AspectCase {
    double aspect;
    int32_t numerator;
    uint32_t denominator;
  };
  // The float of 10/11 is slightly off and must still give 10/11, while 0.889 must not be pulled
  // to 8/9. The last two cases end at the limits, 1/100 and 100/1.
  for (const AspectCase& c : {AspectCase{8.0 / 9, 8, 9}, AspectCase{static_cast<float>(10.0 / 11), 10, 11},
                              AspectCase{0.889, 889, 1000}, AspectCase{0.88, 22, 25}, AspectCase{2, 2, 1},
                              AspectCase{1, 1, 1}, AspectCase{1e-9, 1, 100}, AspectCase{1e9, 100, 1}}) {
    const HostRatio ratio = RatioNear(c.aspect);
    EXPECT_EQ(ratio.numerator, c.numerator) << c.aspect;
    EXPECT_EQ(ratio.denominator, c.denominator) << c.aspect;
  }
}

// Units as people write them: decimals and ratios, percent, blanks after commas.
TEST(ParseUnits, TakesDecimalsRatiosPercentAndBlanks) {
  // Here 29.97 stays 2997/100; only ParseFrameRate reads it as a video rate.
  ExpectRatios({{"0.9", 9, 10},
                {"9/10", 9, 10},
                {"30000/1001", 30000, 1001},
                {"29.97", 2997, 100},
                {"24", 24, 1},
                {"100.0", 100, 1},
                {"0.01", 1, 100}},
               [](const char* text) { return ParsePositiveRatio(text, "--pixel-aspect"); });
  for (const char* text : {"0", "-0.5", "0.0001", "1e9", "nan", "1/0", "1.5/2"}) {
    EXPECT_THROW(ParsePositiveRatio(text, "--pixel-aspect"), UsageError) << text;
  }
  // Percent is marked for each number separately and the number is kept as written, 50 rather than
  // 0.5, so one point may mix both units.
  const Track<2> centre = ParseTrack<2>("50%, 25%@0,  10 ,20% @ 2s", "--center");
  ASSERT_EQ(centre.size(), 2u);
  EXPECT_EQ(centre[0].value, (std::array<double, 2>{50, 25}));
  EXPECT_EQ(centre[0].inPercent, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(centre[1].inPercent, (std::array<bool, 2>{false, true}));
  EXPECT_TRUE(centre[1].at.inSeconds);
  EXPECT_EQ(ParseTrack<1>(" 0@1, 360@48 ", "--angle")[1].value[0], 360);
  EXPECT_THROW(ParseTrack<1>("50%", "--angle"), UsageError);
}

TEST(FramePattern, PaddingSignsStandForDigits) {
  struct NameCase {
    const char* name;
    bool sequence;
    int width;
    const char* frame7;
  };
  // The length of a run of signs is the width. Beside a % field the signs are plain text, and two
  // separate runs make the name no sequence instead of throwing as two % fields do.
  for (const NameCase& c :
       {NameCase{"shot.####.exr", true, 4, "shot.0007.exr"}, NameCase{"shot.@@@.exr", true, 3, "shot.007.exr"},
        NameCase{"a#.png", true, 1, "a7.png"}, NameCase{"plates/s_%02d#.png", true, 2, "plates/s_07#.png"},
        NameCase{"take#2#.png", false, 0, ""}, NameCase{"plain.png", false, 0, ""}}) {
    const std::optional<FramePattern> pattern = FindFramePattern(c.name);
    ASSERT_EQ(pattern.has_value(), c.sequence) << c.name;
    if (!pattern) continue;
    EXPECT_EQ(pattern->width, c.width) << c.name;
    EXPECT_EQ(FrameFileName(*pattern, 7), c.frame7) << c.name;
  }
}

}  // namespace
}  // namespace velko::frontend
