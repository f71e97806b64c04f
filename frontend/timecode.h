// SMPTE timecodes as video files carry them: "hh:mm:ss:ff", or "hh:mm:ss;ff"
// for drop-frame, which at 30000/1001 and 60000/1001 frames per second skips
// the first two (four) frame numbers of every minute but each tenth, so that
// the timecode keeps up with the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velko::frontend {

struct MovedTimecode {
  std::string timecode;  // empty when none can be given
  std::string why;       // then why not, for a warning
};

// The timecode of the frame that comes frames after the one stamped timecode,
// at the given rate, written as ffmpeg's -timecode takes it (":" before the
// frames, ";" for drop-frame); it rolls over at 24 hours. A timecode that does
// not parse or does not fit the rate gives none: a frame number past the
// rate's, or drop-frame at another rate than 29.97 and 59.94, or a rate of no
// whole number of frames a second (but the 1000/1001 ones).
MovedTimecode MoveTimecode(std::string_view timecode, int64_t frames, int32_t rateNumerator, int32_t rateDenominator);

// The timecode of a SMPTE 12M time word, as OpenEXR and DPX files stamp a
// frame: two decimal digits a field, frames in the low byte with the
// drop-frame flag at bit 6, then seconds, minutes and hours. A digit past 9
// is written "?", for MoveTimecode to refuse.
std::string TimecodeOfTimeWord(uint32_t word);

}  // namespace velko::frontend
