// The per-frame geometry of the distortion, in pixels of the worlds at hand:
// pure functions of the parameters and of what the host reports.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// The three parameter values as the host reports them for this frame.
struct DistortionParams {
  Fixed radiusPercent;  // of the output's diagonal
  Fixed centerX;        // pixels
  Fixed centerY;        // pixels
  Fixed angleDegrees;
};

// Inclusive bounds of the pixels the distortion can reach. 32-bit, so that the
// bounds of a centre far outside the world, or of a radius near 32768 pixels,
// never wrap.
struct AffectedBox {
  int32_t top;
  int32_t left;
  int32_t bottom;
  int32_t right;
};

// How many units a step of one column counts for against a step of one row:
// (resolutionY / resolutionX) * pixelAspect. A ratio with a zero numerator or
// denominator makes the product zero or non-finite; the scale is then 1.0, as
// at full resolution with square pixels, so that no offset collapses to zero or
// overflows.
double HorizontalScale(HostRatio resolutionX, HostRatio resolutionY, HostRatio pixelAspect);

// The user's angle in degrees as Fixed radians of the opposite sign.
Fixed AngleRadiansFixed(Fixed angleDegrees);

// The output's squared diagonal; 64-bit, so any world size is exact.
double SquaredDiagonal(const EffectWorld& output);

// radiusPercent of the diagonal (the host's square root of squaredDiagonal
// given as diagonal) as Fixed pixels, saturating just under 32768 pixels.
Fixed RadiusPixelsFixed(double diagonal, Fixed radiusPercent);

// The radius rounded up to whole pixels; never negative, so that the weight
// tables always have a positive size (a negative radius affects no pixel).
int32_t IntegerRadius(Fixed radius);

// The 2r + 2 pixels square around the pixel holding the centre.
AffectedBox AffectedBoxOf(Fixed centerX, Fixed centerY, int32_t integerRadius);

}  // namespace velko
