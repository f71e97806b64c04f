#include "frontend/frame_pattern.h"

#include <cstdint>

#include "frontend/text_parse.h"

namespace velko::frontend {

std::optional<FramePattern> FindFramePattern(std::string_view name) {
  FramePattern pattern;
  bool found = false;
  for (size_t i = 0; i < name.size(); ++i) {
    std::string& text = found ? pattern.after : pattern.before;
    if (name[i] != '%') {
      text += name[i];
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    size_t end = i + 1;
    int width = 0;
    if (end < name.size() && name[end] == '0') {
      ++end;
      if (end < name.size() && name[end] >= '1' && name[end] <= '9') width = name[end++] - '0';
    }
    if (end >= name.size() || name[end] != 'd' || found) {
      throw UsageError("\"" + std::string(name) +
                       "\": a sequence name holds exactly one %d or %0Nd (write %% for a percent sign)");
    }
    found = true;
    pattern.width = width;
    i = end;
  }
  if (!found) return std::nullopt;
  return pattern;
}

std::string FrameFileName(const FramePattern& pattern, int64_t frame) {
  // The magnitude in unsigned arithmetic: negating the lowest frame would overflow.
  const uint64_t magnitude = frame < 0 ? 0 - static_cast<uint64_t>(frame) : static_cast<uint64_t>(frame);
  std::string digits = std::to_string(magnitude);
  if (digits.size() < static_cast<size_t>(pattern.width)) {
    digits.insert(0, static_cast<size_t>(pattern.width) - digits.size(), '0');
  }
  return pattern.before + (frame < 0 ? "-" : "") + digits + pattern.after;
}

}  // namespace velko::frontend
