#include "frontend/timecode.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <numeric>

namespace velko::frontend {
namespace {

// The counting a timecode does at a rate: frame numbers a second, and those
// skipped at the start of a minute in drop-frame.
struct TimecodeBase {
  int64_t framesPerSecond = 0;  // the nominal rate: 30 for 30000/1001
  int64_t dropped = 0;          // 0 for non-drop
  int64_t FramesPerMinute() const { return framesPerSecond * 60 - dropped; }
  int64_t FramesPerTenMinutes() const { return FramesPerMinute() * 10 + dropped; }
  int64_t FramesPerDay() const { return FramesPerTenMinutes() * 6 * 24; }
};

struct Fields {
  std::array<int64_t, 4> values{};  // hours, minutes, seconds, frames
  bool dropFrame = false;
};

// "hh:mm:ss:ff" with one or two digits a field (up to three frame digits), and
// ";" or "." before the frames for drop-frame.
bool ParseFields(std::string_view text, Fields& fields) {
  size_t at = 0;
  for (size_t field = 0; field < fields.values.size(); ++field) {
    if (field > 0) {
      if (at >= text.size()) return false;
      const char separator = text[at++];
      const bool last = field == fields.values.size() - 1;
      if (separator != ':' && !(last && (separator == ';' || separator == '.'))) return false;
      if (last) fields.dropFrame = separator != ':';
    }
    const size_t most = field == fields.values.size() - 1 ? 3 : 2;
    size_t end = at;
    while (end < text.size() && end - at < most + 1 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > most) return false;
    std::from_chars(text.data() + at, text.data() + end, fields.values[field]);
    at = end;
  }
  return at == text.size();
}

std::string Text(const Fields& fields) {
  char text[96];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(fields.values[0]),
                static_cast<long long>(fields.values[1]), static_cast<long long>(fields.values[2]),
                fields.dropFrame ? ';' : ':', static_cast<long long>(fields.values[3]));
  return text;
}

}  // namespace

std::string TimecodeOfTimeWord(uint32_t word) {
  std::string text;
  // Hours, minutes, seconds and frames: the tens' bits above the units' four.
  for (const int shift : {24, 16, 8, 0}) {
    const uint32_t units = (word >> shift) & 0xF;
    const uint32_t tens = (word >> (shift + 4)) & (shift == 0 || shift == 24 ? 0x3 : 0x7);
    if (shift != 24) text += shift == 0 && (word & 0x40) != 0 ? ';' : ':';
    text += static_cast<char>('0' + tens);
    text += units > 9 ? '?' : static_cast<char>('0' + units);
  }
  return text;
}

MovedTimecode MoveTimecode(std::string_view timecode, int64_t frames, int32_t rateNumerator, int32_t rateDenominator) {
  const std::string quoted = "\"" + std::string(timecode) + "\"";
  Fields fields;
  if (!ParseFields(timecode, fields)) return {{}, quoted + " is not a timecode"};
  if (rateNumerator <= 0 || rateDenominator <= 0 || frames < 0) return {{}, "no frame rate for a timecode"};
  const int32_t divisor = std::gcd(rateNumerator, rateDenominator);
  const int64_t numerator = rateNumerator / divisor;
  const int64_t denominator = rateDenominator / divisor;
  char rate[48];
  std::snprintf(rate, sizeof rate, "%lld/%lld frames a second", static_cast<long long>(numerator),
                static_cast<long long>(denominator));
  TimecodeBase base;
  if (denominator == 1) {
    base.framesPerSecond = numerator;
  } else if (denominator == 1001 && numerator % 1000 == 0) {
    base.framesPerSecond = numerator / 1000;
  } else {
    return {{}, std::string("a timecode counts no whole number of frames at ") + rate};
  }
  if (fields.dropFrame) {
    if (denominator != 1001 || (base.framesPerSecond != 30 && base.framesPerSecond != 60)) {
      return {{}, quoted + " is drop-frame, which only 30000/1001 and 60000/1001 frames a second count, not " + rate};
    }
    base.dropped = base.framesPerSecond / 15;
  }
  const auto [hours, minutes, seconds, frame] = fields.values;
  const bool skipped = fields.dropFrame && seconds == 0 && minutes % 10 != 0 && frame < base.dropped;
  if (hours > 23 || minutes > 59 || seconds > 59 || frame >= base.framesPerSecond || skipped) {
    return {{}, quoted + " is no timecode at " + rate};
  }
  // Counted as frames from midnight, moved on, and written back.
  const int64_t allMinutes = hours * 60 + minutes;
  int64_t count =
      ((allMinutes * 60 + seconds) * base.framesPerSecond + frame) - base.dropped * (allMinutes - allMinutes / 10);
  count = (count + frames % base.FramesPerDay()) % base.FramesPerDay();
  const int64_t tens = count / base.FramesPerTenMinutes();
  const int64_t withinTen = count % base.FramesPerTenMinutes();
  // The numbers skipped before this frame are put back: nine minutes' worth a
  // ten, and one minute's for each minute begun after the first of its ten.
  count += base.dropped * 9 * tens;
  if (withinTen >= base.dropped) count += base.dropped * ((withinTen - base.dropped) / base.FramesPerMinute());
  const int64_t perSecond = base.framesPerSecond;
  fields.values = {count / (perSecond * 3600), count / (perSecond * 60) % 60, count / perSecond % 60,
                   count % perSecond};
  return {Text(fields), {}};
}

}  // namespace velko::frontend
