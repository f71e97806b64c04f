/*
 * Carries an effect's options and each frame's time to a sim::Host, and settles smaller matters
 * such as pixel ratio, edge mode and preview size. An EffectSession brackets the work with the
 * effect's setup and setdown. Tracks are turned by HostTracksOf into keyframes at frame numbers,
 * where their order and reach are checked, and SetHostTracks passes them on unchecked.
 * SetHostFrame then sets the time, and also the centre when no option gave one.
 */
#include "frontend/host_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>

#include "host/codes.h"

namespace velko::frontend {
namespace {

void CheckTrackRange(const std::optional<Track<1>>& track, const char* option, double minimum, double maximum) {
  if (!track) return;
  for (const Keyframe<1>& key : *track) {
    if (key.value[0] < minimum || key.value[0] > maximum) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %g is outside %g to %g", option, key.value[0], minimum, maximum);
      throw UsageError(text);
    }
  }
}

// Turns one option's track into host keyframes. The option's name serves only the error texts, and
// makeValue wraps a key's numbers in the param type the host expects.
template <size_t Count, class MakeValue>
HostTrack HostTrackOf(int32_t index, const Track<Count>& track, double framesPerSecond, const char* option,
                      MakeValue makeValue) {
  // A track of one key is marked constant; SetHostTracks then sets its value and ignores its time.
  HostTrack converted{index, {}, track.size() == 1};
  for (const Keyframe<Count>& key : track) {
    const double frame = KeyFrameNumber(key.at, framesPerSecond);
    // Keys in seconds reach the same frames as keys in frames, no further: far
    // beyond them the interpolation's differences overflow.
    constexpr double LargestKeyFrame = std::numeric_limits<int32_t>::max();
    // Written as a negated comparison so that a NaN frame is refused too.
    if (!(std::fabs(frame) <= LargestKeyFrame)) {
      throw UsageError(std::string(option) + ": a key at frame " + std::to_string(frame) +
                       " lies beyond frame 2147483647 either way");
    }
    // The order is judged after conversion to frames, and two keys on the same frame are refused
    // like falling ones.
    if (!converted.keys.empty() && frame <= converted.keys.back().frame) {
      throw UsageError(std::string(option) + ": keys must come in increasing time");
    }
    converted.keys.push_back(sim::Keyframe{frame, makeValue(key.value)});
  }
  return converted;
}

void RequireSuccess(const sim::CommandResult& result, const char* command) {
  if (result.code != ErrNone) throw UsageError(std::string("the effect refused ") + command + ": " + CodeText(result));
}

}  // namespace

// Compares with EdgeModeName's own texts, so the spelling lives in one place; a mode must stand in
// this list to be found by name.
std::optional<sim::EdgeMode> EdgeModeNamed(std::string_view name) {
  for (const sim::EdgeMode edge : {sim::EdgeMode::Transparent, sim::EdgeMode::Clamp, sim::EdgeMode::Mirror}) {
    if (name == EdgeModeName(edge)) return edge;
  }
  return std::nullopt;
}

const char* EdgeModeName(sim::EdgeMode edge) {
  switch (edge) {
    case sim::EdgeMode::Transparent:
      return "transparent";
    case sim::EdgeMode::Clamp:
      return "clamp";
    case sim::EdgeMode::Mirror:
      return "mirror";
  }
  return "unknown";
}

// A non-finite aspect counts as 1 and others are held to 0.01 to 100, which keeps both parts of
// the result above zero.
HostRatio RatioNear(double aspect) {
  // The first convergent of the continued fraction within a float's
  // precision: 8/9 from a clip's 8:9 or an OpenEXR's 0.8888889f, 889/1000
  // from a PNG's 1000:889. Terms stay below 2^20, so each step's products fit.
  const double target = std::isfinite(aspect) ? std::clamp(aspect, 0.01, 100.0) : 1.0;
  // The recurrence starts from 1/0 with 0/1 before it. For 8/9 the terms are 0, 1 and 8, giving
  // 0/1, 1/1 and then 8/9.
  int64_t numerator = 1, denominator = 0, previousNumerator = 0, previousDenominator = 1;
  double rest = target;
  for (;;) {
    const double whole = std::floor(rest);
    const auto term = static_cast<int64_t>(whole);
    const int64_t nextNumerator = term * numerator + previousNumerator;
    const int64_t nextDenominator = term * denominator + previousDenominator;
    // Leaving before the assignment keeps the last fraction whose parts are both below 2^20, so
    // the casts at the end fit.
    if (nextNumerator >= (int64_t{1} << 20) || nextDenominator >= (int64_t{1} << 20)) break;
    previousNumerator = numerator;
    previousDenominator = denominator;
    numerator = nextNumerator;
    denominator = nextDenominator;
    const double value = static_cast<double>(numerator) / static_cast<double>(denominator);
    // The second test stops when the remainder is all but zero, as its reciprocal would be huge or
    // infinite.
    if (std::fabs(value - target) <= target * 1e-7 || rest - whole < 1e-12) break;
    rest = 1 / (rest - whole);
  }
  return HostRatio{static_cast<int32_t>(numerator), static_cast<uint32_t>(denominator)};
}

sim::EdgeMode DefaultEdgeMode(bool hasAlpha) { return hasAlpha ? sim::EdgeMode::Transparent : sim::EdgeMode::Clamp; }

// Looks at the rows from firstRow up to but not including endRow, and stops at the first row
// holding a pixel that is not fully opaque.
bool HoldsTransparency(const sim::World& world, int32_t firstRow, int32_t endRow) {
  // The argument serves only for its type, so that one body covers the pixel types of the
  // different depths.
  return sim::WithPixelType(world.depth(), [&](auto pixel) {
    using Pixel = decltype(pixel);
    constexpr auto white = static_cast<decltype(Pixel::alpha)>(sim::PixelTraits<Pixel>::white);
    for (int32_t y = firstRow; y < endRow; ++y) {
      const Pixel* row = world.row<Pixel>(y);
      // Not "alpha < white": a NaN alpha is no opaque pixel either.
      if (!std::all_of(row, row + world.width(), [&](const Pixel& p) { return p.alpha == white; })) return true;
    }
    return false;
  });
}

std::string CodeText(const sim::CommandResult& result) {
  std::string text = "code " + std::to_string(result.code);
  if (!result.message.empty()) text += " (" + result.message + ")";
  return text;
}

// GlobalSetup goes first. If either command is refused the constructor throws, so the destructor's
// GlobalSetdown is sent only for a session that was fully set up.
EffectSession::EffectSession(sim::Host& driven) : host(driven) {
  RequireSuccess(host.GlobalSetup(), "GlobalSetup");
  RequireSuccess(host.ParamsSetup(), "ParamsSetup");
}

EffectSession::~EffectSession() {
  try {
    // The result is ignored and exceptions end here: one leaving a destructor would terminate the
    // program.
    host.GlobalSetdown();
  } catch (...) {
  }
}

void CheckTrackRanges(const EffectTracks& tracks) {
  CheckTrackRange(tracks.radius, "--radius", 0, 100);
  CheckTrackRange(tracks.angle, "--angle", -LargestParamMagnitude, LargestParamMagnitude);
  if (tracks.center) {
    for (const Keyframe<2>& key : *tracks.center) {
      for (const double coordinate : key.value) {
        if (std::fabs(coordinate) > LargestParamMagnitude) {
          // The bounds are spelled out in the text, so it has to change together with
          // LargestParamMagnitude.
          throw UsageError("--center: " + std::to_string(coordinate) + " is outside -32767 to 32767 pixels");
        }
      }
    }
  }
}

FrameClock ClockOfPictures(double framesPerSecond) {
  return {1000, static_cast<int32_t>(std::lround(framesPerSecond * 1000))};
}

// A fraction is kept exactly: 30000/1001 gives steps of 1001 at a scale of 30000, without
// rounding.
FrameClock ClockOfRate(Ratio rate) { return {static_cast<int32_t>(rate.denominator), rate.numerator}; }

// An option that was not given adds no track, so SetHostTracks leaves its param as it is.
std::vector<HostTrack> HostTracksOf(const EffectTracks& tracks, double framesPerSecond) {
  std::vector<HostTrack> converted;
  if (tracks.angle) {
    converted.push_back(
        HostTrackOf(ParamIndexAngle, *tracks.angle, framesPerSecond, "--angle",
                    [](const std::array<double, 1>& v) { return sim::ParamValue(sim::AngleValue{v[0]}); }));
  }
  if (tracks.radius) {
    converted.push_back(
        HostTrackOf(ParamIndexRadius, *tracks.radius, framesPerSecond, "--radius",
                    [](const std::array<double, 1>& v) { return sim::ParamValue(sim::SliderValue{v[0]}); }));
  }
  if (tracks.center) {
    converted.push_back(
        HostTrackOf(ParamIndexCenter, *tracks.center, framesPerSecond, "--center", [](const std::array<double, 2>& v) {
          return sim::ParamValue(sim::PointValue{v[0], v[1]});
        }));
  }
  return converted;
}

void SetHostTracks(sim::Host& host, const std::vector<HostTrack>& tracks) {
  for (const HostTrack& track : tracks) {
    if (track.constant) {
      host.SetParam(track.index, track.keys.front().value);
    } else {
      host.SetParamKeyframes(track.index, track.keys);
    }
  }
}

// In full-size pixels: factor 1 gives 0, factor 2 gives -0.5 and factor 4 gives -1.5. Dividing the
// shifted coordinate by the factor d yields (c + 0.5) / d - 0.5: for c = 10 and d = 2 both come to
// 4.75.
double PreviewCenterShift(int32_t downsample) { return 0.5 - downsample / 2.0; }

std::optional<Track<2>> PreviewCenter(const std::optional<Track<2>>& center, int32_t downsample) {
  if (!center || downsample == 1) return center;
  Track<2> moved = *center;
  for (Keyframe<2>& key : moved) {
    // Both coordinates of a key move by the same amount; its time is untouched.
    for (double& value : key.value) value += PreviewCenterShift(downsample);
  }
  return moved;
}

sim::PointValue MiddleOf(const sim::World& pixels) { return {pixels.width() / 2.0, pixels.height() / 2.0}; }

void SetHostFrame(sim::Host& host, int64_t frame, FrameClock clock, bool centerGiven, sim::PointValue middle,
                  int32_t downsample) {
  // The product is tested in 64 bits before it is narrowed to the host's 32. With a step of 1001
  // the last frame that fits is 2145338, at time 2147483338.
  if (frame * clock.step > std::numeric_limits<int32_t>::max() ||
      frame * clock.step < std::numeric_limits<int32_t>::min()) {
    throw UsageError("frame " + std::to_string(frame) + " lies beyond the host's time range");
  }
  host.SetTime(static_cast<int32_t>(frame * clock.step), clock.step, clock.scale);
  // Set again on each call, since middle may differ between frames, and shifted just as
  // PreviewCenter shifts given keys. A given centre is left to its track.
  if (!centerGiven) {
    const double shift = PreviewCenterShift(downsample);
    host.SetParam(ParamIndexCenter, sim::PointValue{middle.x + shift, middle.y + shift});
  }
}

// Rounds up so that a partly covered last pixel is kept: 1081 by 2 gives 541. The result is at
// least 1.
int32_t Downsampled(int32_t size, int32_t factor) { return std::max(1, (size + factor - 1) / factor); }

}  // namespace velko::frontend
