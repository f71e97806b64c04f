// Timecodes moved on by a number of frames, drop-frame where it skips numbers
// and where it does not; and the timecodes that give none rather than a wrong one.
#include "frontend/timecode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace velko::frontend {
namespace {

struct MoveCase {
  const char* timecode;
  int64_t frames;
  int32_t rateNumerator;
  int32_t rateDenominator;
  const char* moved;  // "" for none
  const char* why;    // part of the reason when there is none
};

TEST(MoveTimecode, CountsFramesAsTheTimecodeDoes) {
  const MoveCase cases[] = {
      {"01:00:00:00", 24, 24, 1, "01:00:01:00", ""},
      {"01:00:00:00", 0, 48, 2, "01:00:00:00", ""},  // a rate as an unreduced fraction
      {"00:59:59:24", 1, 25, 1, "01:00:00:00", ""},
      {"23:59:59:23", 2, 24, 1, "00:00:00:01", ""},  // rolls over at 24 hours
      {"00:00:00:00", 24 * 86400 * 3 + 5, 24, 1, "00:00:00:05", ""},
      {"00:00:59:29", 1, 30000, 1001, "00:01:00:00", ""},      // non-drop at 29.97 skips nothing
      {"00:00:59;28", 4, 30000, 1001, "00:01:00;04", ""},      // 00:01:00;00 and ;01 are skipped
      {"00:00:59.29", 1, 30000, 1001, "00:01:00;02", ""},      // "." is drop-frame too
      {"00:09:59;29", 1, 30000, 1001, "00:10:00;00", ""},      // but not in every tenth minute
      {"00:01:00;02", 1798, 30000, 1001, "00:02:00;02", ""},   // one minute
      {"00:00:00;00", 17982, 30000, 1001, "00:10:00;00", ""},  // ten minutes
      {"23:59:59;29", 1, 30000, 1001, "00:00:00;00", ""},
      {"00:00:59;59", 1, 60000, 1001, "00:01:00;04", ""},  // 59.94 skips four
      {"00:00:59;56", 6, 60000, 1001, "00:01:00;06", ""},
      {"1:2:3:4", 0, 24000, 1001, "01:02:03:04", ""},
      {"00:00:00:119", 1, 120, 1, "00:00:01:00", ""},
      {"00:00:00:24", 0, 24, 1, "", "is no timecode at 24/1"},
      {"24:00:00:00", 0, 24, 1, "", "is no timecode"},
      {"00:01:00;00", 0, 30000, 1001, "", "is no timecode at 30000/1001"},  // a number drop-frame skips
      {"00:01:00;03", 0, 60000, 1001, "", "is no timecode"},
      {"00:00:00;00", 0, 30, 1, "", "is drop-frame, which only"},
      {"00:00:00;00", 0, 24000, 1001, "", "is drop-frame"},
      {"00:00:00:00", 0, 25, 2, "", "no whole number of frames at 25/2"},
      {"00:00:00:00", 0, 2997, 100, "", "no whole number"},
      {"01:00:00", 0, 24, 1, "", "is not a timecode"},
      {"01:00:00:00:00", 0, 24, 1, "", "is not a timecode"},
      {"01-00-00-00", 0, 24, 1, "", "is not a timecode"},
      {"01:00:00:0a", 0, 24, 1, "", "is not a timecode"},
      {"001:00:00:00", 0, 24, 1, "", "is not a timecode"},
      {"-1:00:00:00", 0, 24, 1, "", "is not a timecode"},
      {"", 0, 24, 1, "", "is not a timecode"},
  };
  for (const MoveCase& c : cases) {
    const MovedTimecode moved = MoveTimecode(c.timecode, c.frames, c.rateNumerator, c.rateDenominator);
    const std::string what =
        std::string(c.timecode) + " + " + std::to_string(c.frames) + " at " + std::to_string(c.rateNumerator);
    EXPECT_EQ(moved.timecode, c.moved) << what;
    EXPECT_NE(moved.why.find(c.why), std::string::npos) << what << ": " << moved.why;
    if (*c.moved == '\0') {
      EXPECT_NE(moved.why, "") << what;
    }
  }
}

// The packed digits of a time word, the flag bits beside them ignored but drop-frame.
TEST(TimecodeOfTimeWord, ReadsTheDigitsAndTheDropFrameFlag) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x01000012, "01:00:00:12"}, {0x23595929, "23:59:59:29"},
      {0x00005968, "00:00:59;28"}, {0xC0808080, "00:00:00:00"},  // colour frame, field and binary group flags
      {0x0000000A, "00:00:00:0?"}, {0x00000F00, "00:00:0?:00"},
  };
  for (const auto& [word, text] : cases) EXPECT_EQ(TimecodeOfTimeWord(word), text) << std::hex << word;
  EXPECT_EQ(MoveTimecode(TimecodeOfTimeWord(0x0000000A), 0, 24, 1).timecode, "");
}

}  // namespace
}  // namespace velko::frontend
