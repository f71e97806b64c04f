// The per-render record that the render fills before the host's iteration and
// every pixel call then only reads.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "host/services.h"
#include "render/distance.h"
#include "render/fixed_point.h"
#include "render/geometry.h"

namespace velko {

template <class Pixel>
struct RenderInfoOf {
  // The affected box, inclusive bounds (see AffectedBox for the width).
  int32_t boxTop;
  int32_t boxLeft;
  int32_t boxBottom;
  int32_t boxRight;
  Fixed angle;               // radians at full weight, opposite in sign to the user's angle
  Fixed radius;              // pixels
  Fixed centerX;             // pixels
  Fixed centerY;             // pixels
  const int32_t* weights;    // GaussianWeights: 2r + 2 Fixed factors of angle, one per half pixel
  const int32_t* aaFactors;  // AntiAliasFactors: 2r + 1 Fixed factors, one per half pixel
  EffectRef effectRef;
  SampleParams sampleParams;  // template: only source is set, every other byte zero
  const SamplerPairOf<Pixel>* samplers;
  MathFn cosFn;
  MathFn sinFn;
  MathFn sqrtFn;
  const DistanceTable* distanceTable;
  Fixed aspect;     // horizontal scale of offsets from the centre
  Fixed invAspect;  // its reciprocal
  const EffectWorld* output;
};

// Fills the frame's geometry: scale factor and its reciprocal (of the unrounded
// scale), angle in radians, radius in pixels of the diagonal given, centre and
// affected box. Returns the integer radius r that sizes the weight tables.
template <class Pixel>
int32_t SetFrameGeometry(RenderInfoOf<Pixel>& info, double scale, double diagonal, Fixed angleDegrees,
                         Fixed radiusPercent, Fixed centerX, Fixed centerY) {
  info.aspect = RoundToFixed(scale);
  info.invAspect = RoundToFixed(1.0 / scale);
  info.angle = AngleRadiansFixed(angleDegrees);
  info.radius = RadiusPixelsFixed(diagonal, radiusPercent);
  info.centerX = centerX;
  info.centerY = centerY;
  const int32_t integerRadius = IntegerRadius(info.radius);
  const AffectedBox box = AffectedBoxOf(centerX, centerY, integerRadius);
  info.boxTop = box.top;
  info.boxLeft = box.left;
  info.boxBottom = box.bottom;
  info.boxRight = box.right;
  return integerRadius;
}

}  // namespace velko
