// Parsing of the tool's option values. Every parser throws UsageError with a
// one-line message naming what was wrong; nothing here touches files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velko::frontend {

// A mistake in the command line or in an input file; main prints what() on one line.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A mistake in the command line itself (a value out of range, options that do
// not go together), as against a failure of the files or the render.
struct CommandLineError : UsageError {
  using UsageError::UsageError;
};

// A finite decimal number, the whole text (no blanks, no trailing characters).
double ParseFiniteNumber(std::string_view text, std::string_view what);
// A whole number in [minimum, maximum].
int64_t ParseInteger(std::string_view text, std::string_view what, int64_t minimum, int64_t maximum);

// When a keyframe applies: a frame number, or seconds ("2s") turned into frames
// once the frame rate is known.
struct KeyTime {
  double amount = 0;
  bool inSeconds = false;
};

template <size_t Count>
struct Keyframe {
  std::array<double, Count> value{};
  KeyTime at;
  std::array<bool, Count> inPercent{};  // of the picture's width or height ("50%"), points only
};

// "V" (constant) or "V@T,V@T,...": a point takes two values per key, "X,Y@T",
// each in pixels or in percent of the picture ("50%,50%"). Blanks around the
// values are allowed. Keys must be listed in increasing time once converted to
// frames.
template <size_t Count>
using Track = std::vector<Keyframe<Count>>;

template <size_t Count>
Track<Count> ParseTrack(std::string_view text, std::string_view what);
extern template Track<1> ParseTrack<1>(std::string_view, std::string_view);
extern template Track<2> ParseTrack<2>(std::string_view, std::string_view);

// The frame a key falls on at the given frame rate (frames per second).
double KeyFrameNumber(KeyTime at, double framesPerSecond);

struct FrameRange {
  int64_t first = 0;
  int64_t last = 0;
};
// "A-B" or a single frame "A"; A <= B, both non-negative.
FrameRange ParseFrameRange(std::string_view text);

struct Size2 {
  int64_t width = 0;
  int64_t height = 0;
};
// "WxH", both at least 1 (the pixel limit is checked where the picture is made).
Size2 ParseSize(std::string_view text);

// "N/D" or "N" with N, D positive integers, or a decimal ("0.9", "29.97")
// taken to three places.
struct Ratio {
  int32_t numerator = 1;
  uint32_t denominator = 1;
};
Ratio ParsePositiveRatio(std::string_view text, std::string_view what);
// A frame rate as ParsePositiveRatio reads it, but a decimal that names one of
// the 1000/1001 rates of video ("23.976" or "23.98", "29.97", "47.952",
// "59.94", "119.88") is that rate (24000/1001, ...), as video tools take it.
Ratio ParseFrameRate(std::string_view text, std::string_view what);

// Splits at every separator; empty pieces are kept so callers can refuse them.
std::vector<std::string_view> SplitAt(std::string_view text, char separator);

}  // namespace velko::frontend
