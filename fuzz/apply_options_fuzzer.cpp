// Fuzz target: velko-apply's option values, keyframe tracks and sequence-name
// patterns, read as the tool reads them and handed on as it hands them to the
// host stand-in. The input is lines of text, one option value each, in this
// order (a missing or empty line: the option is not given):
//   --angle, --radius, --center, --frames, --fps, --size, --pixel-aspect,
//   --depth, a sequence name, a frame number (any 64-bit integer)
// Any breach aborts with a description:
//  - a parser or the checks throw anything but UsageError;
//  - a parsed value lies outside what its parser promises;
//  - options that pass the tool's checks give keys out of time order, or a
//    parameter that is not a finite number at some frame;
//  - a sequence name's file name for a frame does not read back as that frame.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/apply.h"
#include "frontend/frame_pattern.h"
#include "frontend/host_frames.h"
#include "frontend/text_parse.h"
#include "sim/host/params.h"

namespace velko::fuzz {
namespace {

using namespace velko::frontend;

[[noreturn]] void Breach(const std::string& what) {
  std::fprintf(stderr, "velko options fuzzer: %s\n", what.c_str());
  std::abort();
}

// Runs parse; a UsageError is a refusal (nullopt), anything else a breach.
template <class Parse>
auto Refusable(const char* what, Parse parse) -> std::optional<decltype(parse())> {
  try {
    return parse();
  } catch (const UsageError&) {
    return std::nullopt;
  } catch (const std::exception& error) {
    Breach(std::string(what) + " threw " + error.what() + " instead of a usage error");
  }
}

template <size_t Count>
std::optional<Track<Count>> CheckedTrack(std::string_view text, const char* what) {
  if (text.empty()) return std::nullopt;
  auto track = Refusable(what, [&] { return ParseTrack<Count>(text, what); });
  if (!track) return std::nullopt;
  if (track->empty()) Breach(std::string(what) + ": a parsed track without keys");
  for (const Keyframe<Count>& key : *track) {
    for (const double value : key.value) {
      if (!std::isfinite(value)) Breach(std::string(what) + ": a key that is not a finite number");
    }
    if (!std::isfinite(key.at.amount)) Breach(std::string(what) + ": a key time that is not a finite number");
  }
  return track;
}

bool Finite(const sim::ParamValue& value) {
  if (const auto* angle = std::get_if<sim::AngleValue>(&value)) return std::isfinite(angle->degrees);
  if (const auto* slider = std::get_if<sim::SliderValue>(&value)) return std::isfinite(slider->value);
  const auto& point = std::get<sim::PointValue>(value);
  return std::isfinite(point.x) && std::isfinite(point.y);
}

// The tracks as the host takes them: in time order, finite at every frame the
// tool can render and at every key.
void CheckHostTracks(const cli::ApplyOptions& options, const std::vector<double>& frames) {
  const EffectTracks tracks{options.angle, options.radius, options.center};
  const double framesPerSecond = static_cast<double>(options.frameRate.numerator) / options.frameRate.denominator;
  const auto converted = Refusable("the host tracks", [&] { return HostTracksOf(tracks, framesPerSecond); });
  if (!converted) return;
  for (const HostTrack& track : *converted) {
    if (track.keys.empty()) Breach("a host track without keys");
    for (size_t i = 1; i < track.keys.size(); ++i) {
      if (!(track.keys[i - 1].frame < track.keys[i].frame)) Breach("host keys out of time order");
    }
    std::vector<double> probes = frames;
    for (const sim::Keyframe& key : track.keys) {
      probes.push_back(key.frame);
      probes.push_back(key.frame + 0.5);
    }
    for (const double frame : probes) {
      if (!std::isfinite(frame)) continue;
      if (!Finite(sim::ValueAt(track.keys, frame))) {
        Breach("parameter " + std::to_string(track.index) + " is not a finite number at frame " +
               std::to_string(frame));
      }
    }
  }
  (void)ClockOfPictures(framesPerSecond);
}

void CheckFrameName(const FramePattern& pattern, int64_t frame) {
  const std::string name = FrameFileName(pattern, frame);
  const size_t digitsEnd = name.size() - pattern.after.size();
  if (name.compare(0, pattern.before.size(), pattern.before) != 0 ||
      name.size() < pattern.before.size() + pattern.after.size() ||
      name.compare(digitsEnd, std::string::npos, pattern.after) != 0) {
    Breach("frame name \"" + name + "\" lost the text around its number");
  }
  const std::string digits = name.substr(pattern.before.size(), digitsEnd - pattern.before.size());
  const std::string magnitude = !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
  if (magnitude.size() < static_cast<size_t>(pattern.width)) Breach("frame name \"" + name + "\" is not padded");
  if (digits != (frame < 0 ? "-" : "") + magnitude || magnitude.empty() ||
      magnitude.find_first_not_of("0123456789") != std::string::npos) {
    Breach("frame name \"" + name + "\" holds no plain number");
  }
  int64_t readBack = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), readBack);
  if (error != std::errc() || end != digits.data() + digits.size() || readBack != frame) {
    Breach("frame name \"" + name + "\" does not read back as frame " + std::to_string(frame));
  }
}

}  // namespace
}  // namespace velko::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velko::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines = SplitAt(text, '\n');
  lines.resize(std::max<size_t>(lines.size(), 10));

  velko::cli::ApplyOptions options;
  options.output = "out.png";
  options.angle = CheckedTrack<1>(lines[0], "--angle");
  options.radius = CheckedTrack<1>(lines[1], "--radius");
  options.center = CheckedTrack<2>(lines[2], "--center");
  if (!lines[3].empty()) {
    options.frames = Refusable("--frames", [&] { return ParseFrameRange(lines[3]); });
    if (options.frames && !(0 <= options.frames->first && options.frames->first <= options.frames->last &&
                            options.frames->last <= std::numeric_limits<int32_t>::max())) {
      Breach("--frames outside 0 to 2^31 - 1 or reversed");
    }
  }
  if (!lines[4].empty()) {
    const auto fps = Refusable("--fps", [&] { return ParseFrameRate(lines[4], "--fps"); });
    if (fps && (fps->numerator < 1 || fps->denominator < 1)) Breach("--fps: a rate that is not positive");
    if (fps) options.frameRate = *fps;
  }
  if (!lines[5].empty()) {
    const auto patternSize = Refusable("--size", [&] { return ParseSize(lines[5]); });
    if (patternSize && (patternSize->width < 1 || patternSize->height < 1 ||
                        patternSize->width > std::numeric_limits<int32_t>::max() ||
                        patternSize->height > std::numeric_limits<int32_t>::max())) {
      Breach("--size outside 1 to 2^31 - 1");
    }
    if (patternSize) options.patternSize = *patternSize;
  }
  if (!lines[6].empty()) {
    const auto aspect = Refusable("--pixel-aspect", [&] { return ParsePositiveRatio(lines[6], "--pixel-aspect"); });
    if (aspect && (aspect->numerator < 1 || aspect->denominator < 1)) Breach("--pixel-aspect not positive");
    if (aspect) options.pixelAspect = *aspect;
  }
  if (!lines[7].empty()) {
    const auto depth = Refusable("--depth", [&] { return ParseInteger(lines[7], "--depth", 8, 32); });
    if (depth && (*depth < 8 || *depth > 32)) Breach("--depth outside 8 to 32");
  }

  std::vector<double> frames = {0, -1, 1e9};
  int64_t frameNumber = 0;
  if (const auto parsed = Refusable("the frame number", [&] {
        return ParseInteger(lines[9], "frame", std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
      })) {
    frameNumber = *parsed;
  }
  frames.push_back(static_cast<double>(frameNumber));
  if (options.frames) {
    frames.push_back(static_cast<double>(options.frames->first));
    frames.push_back(static_cast<double>(options.frames->last));
  }

  const bool valid = Refusable("the option checks", [&] {
                       velko::cli::ValidateOptions(options);
                       return true;
                     }).value_or(false);
  if (valid) CheckHostTracks(options, frames);

  if (const auto pattern = Refusable("the sequence name", [&] { return FindFramePattern(lines[8]); });
      pattern && *pattern) {
    for (const int64_t frame :
         {int64_t{0}, frameNumber, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
      CheckFrameName(**pattern, frame);
    }
  }
  return 0;
}
