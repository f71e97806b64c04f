// The per-render record that the render fills before the host's iteration and
// every pixel call then only reads.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "host/services.h"
#include "render/distance.h"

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

using RenderInfo8 = RenderInfoOf<Pixel8>;
using RenderInfo16 = RenderInfoOf<Pixel16>;
using RenderInfoFloat = RenderInfoOf<PixelFloat>;

}  // namespace velko
