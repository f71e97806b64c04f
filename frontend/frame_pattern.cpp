/*
 * Translates between a sequence's name and the numbered files it stands for. FindFramePattern
 * splits the name around its placeholder, FrameFileName puts a number back in, and FramesOnDisk
 * lists the folder for names the pattern itself would write. RangeOnDisk relies on that list being
 * sorted and refuses gaps. InputFramePattern asks the disk before it reads a name as a pattern, so
 * an existing file wins over a placeholder in its name.
 */
#include "frontend/frame_pattern.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

bool IsPaddingSign(char c) { return c == '#' || c == '@'; }

// One run of '#' and '@' in a name with no % placeholder.
std::optional<FramePattern> HashPattern(const std::string& name) {
  const size_t start = name.find_first_of("#@");
  if (start == std::string::npos) return std::nullopt;
  size_t end = start;
  while (end < name.size() && IsPaddingSign(name[end])) ++end;
  if (name.find_first_of("#@", end) != std::string::npos) return std::nullopt;
  // More than 9 digits of padding would reach beyond the frames a host counts.
  if (end - start > 9) return std::nullopt;
  // "shot.####.exr" gives "shot.", ".exr" and width 4, the same as "shot.%04d.exr".
  return FramePattern{name.substr(0, start), name.substr(end), static_cast<int>(end - start)};
}

}  // namespace

std::optional<FramePattern> FindFramePattern(std::string_view name) {
  FramePattern pattern;
  bool found = false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Chosen anew for each character, as text moves from before to after once the placeholder is
    // found.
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
    // A width needs the leading zero and is a single digit: "%04d" gives 4 and "%0d" gives 0,
    // while "%4d" and "%012d" do not reach a 'd' in time and are refused below.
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
  // The search runs on the text with "%%" already turned into "%". In a name that has a %
  // placeholder, '#' and '@' stay ordinary characters.
  if (!found) return HashPattern(pattern.before);
  return pattern;
}

std::optional<FramePattern> FramePatternIfAny(std::string_view name) {
  try {
    return FindFramePattern(name);
  } catch (const UsageError&) {
    return std::nullopt;
  }
}

std::string FrameFileName(const FramePattern& pattern, int64_t frame) {
  // The magnitude in unsigned arithmetic: negating the lowest frame would overflow.
  const uint64_t magnitude = frame < 0 ? 0 - static_cast<uint64_t>(frame) : static_cast<uint64_t>(frame);
  std::string digits = std::to_string(magnitude);
  // The padding counts digits without the sign: frame -7 at width 4 is "-0007". A longer number is
  // never cut.
  if (digits.size() < static_cast<size_t>(pattern.width)) {
    digits.insert(0, static_cast<size_t>(pattern.width) - digits.size(), '0');
  }
  return pattern.before + (frame < 0 ? "-" : "") + digits + pattern.after;
}

std::vector<int64_t> FramesOnDisk(const FramePattern& pattern) {
  namespace fs = std::filesystem;
  const fs::path prefix(pattern.before);
  // "shot." in the current folder, or "plates/shot." in plates; a name ending
  // in a separator has an empty prefix.
  const bool endsInFolder = !pattern.before.empty() && pattern.before.back() == '/';
  const fs::path folder = endsInFolder ? prefix : prefix.parent_path();
  const std::string start = endsInFolder ? std::string() : prefix.filename().string();
  std::vector<int64_t> frames;
  // The number would then be part of a folder's name, and only one folder is listed here.
  if (pattern.after.find('/') != std::string::npos) return frames;
  std::error_code error;
  // Errors go to the error code, so a folder that is absent or unreadable ends the loop instead of
  // throwing.
  for (fs::directory_iterator entry(folder.empty() ? fs::path(".") : folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The length test comes first: it leaves at least one character for the number and keeps the
    // subtraction below from wrapping.
    if (name.size() <= start.size() + pattern.after.size() || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - pattern.after.size(), std::string::npos, pattern.after) != 0) {
      continue;
    }
    const std::string digits = name.substr(start.size(), name.size() - start.size() - pattern.after.size());
    // Ten digits are enough for 2147483647 and always fit stoll, so it cannot throw. A minus sign
    // is no digit, so negative frames are not listed.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // Written as the pattern writes it: padded to its width, never padded beyond it.
    const bool padded = static_cast<int>(digits.size()) == std::max(pattern.width, 1) ||
                        (static_cast<int>(digits.size()) > std::max(pattern.width, 1) && digits.front() != '0');
    // At width 4, "0007" and "12345" pass but "007" and "00012" do not. Width 0 is treated as 1,
    // so "7" and "12" pass but "07" does not.
    if (!padded) continue;
    const int64_t frame = std::stoll(digits);
    if (frame <= std::numeric_limits<int32_t>::max()) frames.push_back(frame);
  }
  // A directory is listed in no particular order, and RangeOnDisk compares neighbours.
  std::sort(frames.begin(), frames.end());
  return frames;
}

FrameRange RangeOnDisk(const std::string& name, const FramePattern& pattern, const std::vector<int64_t>& frames) {
  if (frames.empty()) throw UsageError("cannot read \"" + name + "\": no files of the sequence are there");
  std::string missing;
  int gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    for (int64_t frame = frames[i - 1] + 1; frame < frames[i]; ++frame) {
      // Every missing frame is counted but only five are named: with 1, 2 and 9 on disk the gaps
      // are 3 to 8, so the message says 6 missing and lists 3 to 7.
      if (++gaps <= 5) missing += (missing.empty() ? "" : ", ") + FrameFileName(pattern, frame);
    }
  }
  if (gaps > 0) {
    throw UsageError("\"" + name + "\" has frames " + std::to_string(frames.front()) + " to " +
                     std::to_string(frames.back()) + " on disk but " + std::to_string(gaps) + " missing (" + missing +
                     (gaps > 5 ? ", ..." : "") + "); give --frames for a part without gaps");
  }
  return {frames.front(), frames.back()};
}

std::optional<FramePattern> InputFramePattern(const std::string& name, bool framesGiven) {
  std::error_code error;
  // A check that fails counts as no such file, and the name is then read as a pattern.
  if (std::filesystem::exists(name, error)) return std::nullopt;
  return framesGiven ? FindFramePattern(name) : FramePatternIfAny(name);
}

}  // namespace velko::frontend
