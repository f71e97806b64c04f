// How a front end hands the user's parameters and frames to the host stand-in,
// so that every front end renders a frame exactly as velko-apply does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/text_parse.h"
#include "sim/engine/edge_mode.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"

namespace velko::frontend {

// Largest angle, in degrees, and centre coordinate, in pixels, that a 16.16
// parameter value can carry.
inline constexpr double LargestParamMagnitude = 32767;

// The samplers' edge modes by the names a user gives them: "transparent",
// "clamp", "mirror". Empty for any other name.
std::optional<sim::EdgeMode> EdgeModeNamed(std::string_view name);
const char* EdgeModeName(sim::EdgeMode edge);
inline constexpr const char* EdgeModeNames = "transparent, clamp or mirror";

// The effect's parameters in user units; empty: the module's declared default
// (the centre's default is the middle of each frame).
struct EffectTracks {
  std::optional<Track<1>> angle;   // degrees
  std::optional<Track<1>> radius;  // percent of the diagonal, 0 to 100
  std::optional<Track<2>> center;  // pixels of the full-resolution input
};

// Throws UsageError, naming the option, for a value outside its range.
void CheckTrackRanges(const EffectTracks& tracks);

// Frames seen by the host: frameTime = frame * step, frameTimeScale ticks per second.
struct FrameClock {
  int32_t step = 1;
  int32_t scale = 24;
  double framesPerSecond() const { return static_cast<double>(scale) / step; }
};

// Keys in seconds on pictures use this rate; the host counts in thousandths of
// a frame per second.
FrameClock ClockOfPictures(double framesPerSecond);
// The clock of a rate as --fps gives it (ParseFrameRate).
FrameClock ClockOfRate(Ratio rate);

// One parameter's keys as the host takes them, in frames; a single key without
// a time is a constant.
struct HostTrack {
  int32_t index = 0;
  std::vector<sim::Keyframe> keys;
  bool constant = false;
};

// The tracks in frames; throws UsageError for keys out of time order or beyond
// frame 2^31 - 1 either way.
std::vector<HostTrack> HostTracksOf(const EffectTracks& tracks, double framesPerSecond);
void SetHostTracks(sim::Host& host, const std::vector<HostTrack>& tracks);

// The host scales the centre by the resolution, x / N; pixel centres of the
// full picture map to (x + 0.5) / N - 0.5 in a host's preview at 1/N, so the
// centre is handed over moved by 0.5 - N / 2 to keep the same point of the
// picture.
double PreviewCenterShift(int32_t downsample);
// The user's centre keys as a host previewing at 1/downsample hands them over.
std::optional<Track<2>> PreviewCenter(const std::optional<Track<2>>& center, int32_t downsample);

// The middle of a picture's pixels.
sim::PointValue MiddleOf(const sim::World& pixels);

// Sets the host's time to the frame, and the centre to the frame's middle in
// pixels of the full-resolution picture (moved as PreviewCenter moves it when
// downsampling) when the user gave none. Throws UsageError for a frame beyond
// the host's time range.
void SetHostFrame(sim::Host& host, int64_t frame, FrameClock clock, bool centerGiven, sim::PointValue middle,
                  int32_t downsample);

// A picture's pixel aspect (width over height) as the host's ratio: the
// simplest within a float's precision of it, within 1/100 to 100.
HostRatio RatioNear(double aspect);

// The edge mode velko-apply takes when none is given. An opaque picture extends its edges; one with alpha is
// composited, so nothing lies beyond it.
sim::EdgeMode DefaultEdgeMode(bool hasAlpha);

// Whether any pixel of the world's rows [firstRow, endRow) is less than opaque.
bool HoldsTransparency(const sim::World& world, int32_t firstRow, int32_t endRow);

// "code 4 (message)": a command's result for an error message.
std::string CodeText(const sim::CommandResult& result);

// GlobalSetup and ParamsSetup on construction, GlobalSetdown on destruction;
// throws UsageError when the effect refuses either.
struct EffectSession {
  sim::Host& host;
  explicit EffectSession(sim::Host& driven);
  // Tear-down on the way out of a failure must not hide that failure.
  ~EffectSession();
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;
};

// Side of a picture that a host previewing at 1/factor renders.
int32_t Downsampled(int32_t size, int32_t factor);

}  // namespace velko::frontend
