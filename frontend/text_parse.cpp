/*
 * Turns option text into numbers, key times, tracks, frame ranges, sizes and ratios. The compound
 * forms are cut up by SplitAt and each piece goes to ParseInteger or ParseFiniteNumber, so those
 * two decide what counts as a number. Text that does not fit ends in Refuse, which throws
 * UsageError, so a caller gets a complete value or none. Nothing is kept between calls, but the
 * pieces are views into the caller's text, which must outlive them.
 */
#include "frontend/text_parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace velko::frontend {
namespace {

[[noreturn]] void Refuse(std::string_view what, std::string_view text, std::string_view why) {
  throw UsageError(std::string(what) + ": \"" + std::string(text) + "\" " + std::string(why));
}

// A trailing 's' selects seconds, fractions allowed: "1.5s" gives 1.5 seconds. Without it the time
// is a frame, a whole number that may be negative, so "12.5" is refused.
KeyTime ParseKeyTime(std::string_view text, std::string_view what) {
  KeyTime at;
  if (!text.empty() && text.back() == 's') {
    at.inSeconds = true;
    text.remove_suffix(1);
    at.amount = ParseFiniteNumber(text, what);
  } else {
    at.amount = static_cast<double>(
        ParseInteger(text, what, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  return at;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int64_t GreatestCommonDivisor(int64_t a, int64_t b) { return b == 0 ? a : GreatestCommonDivisor(b, a % b); }

}  // namespace

// Empty pieces are kept: "a,,b" gives three, and "" gives one empty piece. The result therefore
// has at least one element, which lets callers use front() or [0] unchecked.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

double ParseFiniteNumber(std::string_view text, std::string_view what) {
  double value = 0;
  // from_chars takes no leading '+', which people type for angles.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The comparison with the end of the text refuses trailing characters, as in "12px", where
  // from_chars stops early without an error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    Refuse(what, text, "is not a number");
  }
  // from_chars accepts "inf" and "nan", so they have to be turned away here.
  if (!std::isfinite(value)) Refuse(what, text, "is not a finite number");
  return value;
}

int64_t ParseInteger(std::string_view text, std::string_view what, int64_t minimum, int64_t maximum) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int64_t passes this test, since from_chars still consumes all its
  // digits; the next test then reports it as out of range rather than malformed.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    Refuse(what, text, "is not a whole number");
  }
  if (error == std::errc::result_out_of_range || value < minimum || value > maximum) {
    Refuse(what, text, "is out of range (" + std::to_string(minimum) + " to " + std::to_string(maximum) + ")");
  }
  return value;
}

// Keys keep the order they were written in. With Count 2, "10,20@0,50%,80@24" is four pieces and
// two keys: 10,20 at frame 0, then 50%,80 at frame 24.
template <size_t Count>
Track<Count> ParseTrack(std::string_view text, std::string_view what) {
  const std::vector<std::string_view> pieces = SplitAt(text, ',');
  if (pieces.size() % Count != 0) {
    Refuse(what, text, Count == 1 ? "is malformed" : "needs X,Y pairs");
  }
  Track<Count> track;
  for (size_t first = 0; first < pieces.size(); first += Count) {
    Keyframe<Count> key;
    for (size_t i = 0; i < Count; ++i) {
      std::string_view piece = Trimmed(pieces[first + i]);
      // Only the last value of a key carries its time. An '@' on an earlier one stays in the piece
      // and fails as a number. A lone key may omit the time and keeps the default KeyTime.
      if (i + 1 == Count) {
        const size_t at = piece.find('@');
        if (at != std::string_view::npos) {
          key.at = ParseKeyTime(Trimmed(piece.substr(at + 1)), what);
          piece = Trimmed(piece.substr(0, at));
        } else if (pieces.size() > Count) {
          Refuse(what, text, "needs a time (value@frame or value@seconds s) on every key");
        }
      }
      // Percentages are for pairs only; in a single-value track the '%' is left in place and the
      // number is refused.
      if (Count == 2 && !piece.empty() && piece.back() == '%') {
        key.inPercent[i] = true;
        piece.remove_suffix(1);
      }
      key.value[i] = ParseFiniteNumber(piece, what);
    }
    track.push_back(key);
  }
  return track;
}

// The template's body is visible only here, so each Count used elsewhere needs its instantiation
// in this list to link.
template Track<1> ParseTrack<1>(std::string_view, std::string_view);
template Track<2> ParseTrack<2>(std::string_view, std::string_view);

double KeyFrameNumber(KeyTime at, double framesPerSecond) {
  return at.inSeconds ? at.amount * framesPerSecond : at.amount;
}

// A single number is a range of one frame: "5" gives 5 to 5. Since '-' separates, "-5" splits into
// an empty first piece and is refused.
FrameRange ParseFrameRange(std::string_view text) {
  constexpr int64_t largestFrame = std::numeric_limits<int32_t>::max();
  const std::vector<std::string_view> ends = SplitAt(text, '-');
  if (ends.size() > 2) Refuse("--frames", text, "is not a range A-B");
  FrameRange range;
  range.first = ParseInteger(ends.front(), "--frames", 0, largestFrame);
  range.last = ends.size() == 2 ? ParseInteger(ends.back(), "--frames", 0, largestFrame) : range.first;
  if (range.last < range.first) Refuse("--frames", text, "ends before it starts");
  return range;
}

Size2 ParseSize(std::string_view text) {
  const std::vector<std::string_view> sides = SplitAt(text, 'x');
  if (sides.size() != 2) Refuse("--size", text, "is not WIDTHxHEIGHT");
  constexpr int64_t largestSide = std::numeric_limits<int32_t>::max();
  return {ParseInteger(sides[0], "--size", 1, largestSide), ParseInteger(sides[1], "--size", 1, largestSide)};
}

// A written N/D is kept unreduced, so "50/2" stays 50/2, while a decimal is reduced: 29.97 becomes
// 29970/1000, then 2997/100.
Ratio ParsePositiveRatio(std::string_view text, std::string_view what) {
  const std::vector<std::string_view> parts = SplitAt(text, '/');
  if (parts.size() > 2) Refuse(what, text, "is not a ratio N/D");
  constexpr int64_t largestTerm = 1 << 16;
  if (parts.size() == 1 && parts[0].find_first_of(".eE") != std::string_view::npos) {
    const double value = ParseFiniteNumber(parts[0], what);
    if (value <= 0) Refuse(what, text, "is not a positive number");
    // Thousandths where the numerator fits, coarser for large values.
    for (int64_t denominator = 1000; denominator >= 1; denominator /= 10) {
      const double scaled = std::round(value * static_cast<double>(denominator));
      // 100.5 gives 100500 at thousandths, too large, then 10050/100, which reduces to 201/2.
      // Testing before the cast also keeps huge values out of the integer conversion.
      if (scaled < 1 || scaled > static_cast<double>(largestTerm)) continue;
      const auto numerator = static_cast<int64_t>(scaled);
      const int64_t common = GreatestCommonDivisor(numerator, denominator);
      return Ratio{static_cast<int32_t>(numerator / common), static_cast<uint32_t>(denominator / common)};
    }
    Refuse(what, text, "is out of range");
  }
  Ratio ratio;
  ratio.numerator = static_cast<int32_t>(ParseInteger(parts[0], what, 1, largestTerm));
  ratio.denominator = parts.size() == 2 ? static_cast<uint32_t>(ParseInteger(parts[1], what, 1, largestTerm)) : 1;
  return ratio;
}

Ratio ParseFrameRate(std::string_view text, std::string_view what) {
  const Ratio ratio = ParsePositiveRatio(text, what);
  // Fractions and whole numbers are taken literally; only a decimal can be matched to a 1001 rate.
  if (text.find('/') != std::string_view::npos || text.find_first_of(".eE") == std::string_view::npos) return ratio;
  const double value = static_cast<double>(ratio.numerator) / ratio.denominator;
  for (const int32_t whole : {24, 30, 48, 60, 120}) {
    // For 24 this is about 23.976, so "23.976" returns 24000/1001 instead of 2997/125. "24.0" is
    // 0.024 away, outside the tolerance, and stays 24/1.
    const double video = whole * 1000.0 / 1001.0;
    // Within the places such a rate is written to: 23.976 or 23.98, 29.97.
    if (std::fabs(value - video) < 0.006) return Ratio{whole * 1000, 1001};
  }
  return ratio;
}

}  // namespace velko::frontend
