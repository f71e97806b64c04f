// The plug-in's parameters in frei0r's units, and how they become the values a
// user of velko-apply would give (degrees, percent of the diagonal, pixels);
// from there the front ends' shared code hands them to the host stand-in.
#pragma once

#include <cstdint>

#include "frontend/host_frames.h"

namespace velko::frei0r {

// frei0r's usual ranges: doubles 0..1, a position 0..1 of the frame in each axis.
struct SwirlSettings {
  double angle = 0.5;   // 0 is -720 degrees, 0.5 no swirl, 1 is 720 degrees
  double radius = 0.3;  // 0..1 of the frame's diagonal
  double centerX = 0.5;
  double centerY = 0.5;
  // What the samplers read beyond the frame: frei0r frames are mostly opaque
  // video, whose edges extend best.
  sim::EdgeMode edge = sim::EdgeMode::Clamp;
};

inline constexpr double LargestAngleDegrees = 720;

// The angle and the radius are clamped to 0..1; the centre may lie outside the
// frame. A value that is not a finite
// number leaves the setting as it was.
void SetAngle(SwirlSettings& settings, double value);
void SetRadius(SwirlSettings& settings, double value);
void SetCenter(SwirlSettings& settings, double x, double y);  // both or neither
void SetCenterX(SwirlSettings& settings, double x);
void SetCenterY(SwirlSettings& settings, double y);
// False, and the mode kept, for a name that is not one (frontend::EdgeModeNamed).
bool SetEdge(SwirlSettings& settings, const char* name);

// The settings as constant tracks in user units, for a frame of this size.
frontend::EffectTracks TracksOf(const SwirlSettings& settings, int32_t width, int32_t height);

}  // namespace velko::frei0r
