// The host's samplers: AreaSample8/16/Float and PointSample8/16/Float.
//
// Coordinates are Fixed pixels of the source world; integer coordinates are
// pixel centres, so pixel i covers [i - 0.5, i + 0.5). The area sampler filters
// the footprint [x - xRadius, x + xRadius] x [y - yRadius, y + yRadius] with
// the weights of sim/engine/footprint_weights.h: a tapered box whose weight
// falls towards the footprint's edge, bilinear interpolation at a half-pixel
// radius, exact for constant pictures. What lies outside the world follows the
// edge mode (sim/engine/edge_mode.h). Colour is weighted by alpha: the
// result's alpha is the weighted source alpha, and its colour is
// sum(weight * alpha * colour) / sum(weight * alpha), 0 where no alpha was
// met, so a transparent pixel's colour never bleeds into its neighbours.
// Integer depths round to nearest and clamp; float results are not clamped.
// A float pixel holding a NaN or an infinity counts as transparent black, so
// it affects only the results whose footprints cover it.
//
// Every sampler returns 0, or ErrBadHostCall (and leaves *destination alone) for
// a null argument, a source world without checked storage (sim/world.h) or one
// whose pixel format is not the sampler's depth; the area samplers also return
// ErrOutOfMemory when their tables cannot be allocated or more than
// AreaSampleCache::MaxSources worlds are sampled in one render. The source's
// extent is ignored: the whole world is sampled. All samplers may be called from
// many threads at once.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "sim/engine/area_tables.h"
#include "sim/engine/edge_mode.h"
#include "sim/engine/world.h"

namespace velko::sim {

// Area sampler. Radii are taken by magnitude; a zero radius is read as
// 1/65536 pixel, and radii up to half a pixel as half a pixel. The params'
// area field is not read: the radii define the footprint. Footprints reaching
// up to four pixels each way are summed from the pixels, larger ones from the
// cache's tables, at a cost bounded whatever the radius.
template <class Pixel>
int32_t AreaSample(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination,
                   EdgeMode edge = EdgeMode::Transparent);

// The area sampler with its small footprints summed by the portable code
// (vector false) or by the vector code (vector true), which x86-64 processors
// with AVX2 run outside Windows for footprints inside the world, and all
// others replace with the portable code. Both give the same bits; AreaSample
// takes the vector code where it runs.
template <class Pixel, bool vector>
int32_t AreaSampleWith(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination,
                       EdgeMode edge = EdgeMode::Transparent);
// Whether AreaSampleWith<Pixel, true> runs the vector code on this processor.
bool VectorSamplingRuns();

// Point sampler: bilinear interpolation between the four pixel centres around
// (x, y), alpha-weighted like the area sampler (whose half-pixel footprint it
// equals). The effect never calls it.
template <class Pixel>
int32_t PointSample(Fixed x, Fixed y, const SampleParams* params, Pixel* destination,
                    EdgeMode edge = EdgeMode::Transparent);

#define VELKO_SAMPLERS_OF(Pixel)                                                                                    \
  extern template int32_t AreaSample<Pixel>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*, EdgeMode); \
  extern template int32_t AreaSampleWith<Pixel, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*, \
                                                       EdgeMode);                                                   \
  extern template int32_t AreaSampleWith<Pixel, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*,  \
                                                      EdgeMode);                                                    \
  extern template int32_t PointSample<Pixel>(Fixed, Fixed, const SampleParams*, Pixel*, EdgeMode);
VELKO_SAMPLERS_OF(Pixel8)
VELKO_SAMPLERS_OF(Pixel16)
VELKO_SAMPLERS_OF(PixelFloat)
#undef VELKO_SAMPLERS_OF

}  // namespace velko::sim
