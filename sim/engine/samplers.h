// The host's samplers: AreaSample8/16/Float and PointSample8/16/Float.
//
// Coordinates are Fixed pixels of the source world; integer coordinates are
// pixel centres, so pixel i covers [i - 0.5, i + 0.5). Pixels outside the world
// are transparent black. Colour is weighted by alpha: the result's alpha is the
// source alpha averaged over the footprint (outside pixels count as 0), and its
// colour is sum(alpha * colour) / sum(alpha), 0 where no alpha was met, so a
// transparent pixel's colour never bleeds into its neighbours. Integer depths
// round to nearest and clamp; float results are not clamped.
//
// Every sampler returns 0, or ErrBadHostCall (and leaves *destination alone) for
// a null argument, a source world without checked storage (sim/engine/world.h) or one
// whose pixel format is not the sampler's depth; the area samplers also return
// ErrOutOfMemory when their tables cannot be allocated or more than
// AreaSampleCache::MaxSources worlds are sampled in one render. The source's
// extent is ignored: the whole world is sampled. All samplers may be called from
// many threads at once.
//
// Table memory, for the bands of 64 rows that footprints wider or taller than 4
// pixels reach: 16 bytes a pixel at 8 bits (32-bit sums), 32 at 16 bits (64-bit
// sums) and in float (double sums). Small footprints read the pixels alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/records.h"
#include "sim/engine/world.h"

namespace velko::sim {

struct SourceTables;

// The summed-area tables of the worlds sampled during one render, built lazily,
// a band of rows at a time, by the first thread that needs a band; other threads
// that need the same band wait for it. Tables are keyed by the source world's
// storage and size. The Host owns one and calls Reset() between renders (never
// while a sampler runs), since a world's pixels may change between renders.
// Reset keeps the last render's table memory for a world of the same size and
// format in the next render, so a sequence of frames maps it only once.
class AreaSampleCache {
 public:
  AreaSampleCache();
  ~AreaSampleCache();
  AreaSampleCache(const AreaSampleCache&) = delete;
  AreaSampleCache& operator=(const AreaSampleCache&) = delete;

  void Reset();

  static constexpr size_t MaxSources = 16;

  // Bytes of table memory that this render's tables hold, for measurements.
  int64_t tableBytes() const;

 private:
  template <class Pixel, bool vector>
  friend int32_t AreaSampleWith(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*);

  // The tables of this world into *tables, made on first use: ErrNone;
  // ErrBadHostCall when the world has no checked storage (sim/engine/world.h);
  // ErrOutOfMemory when no more worlds fit (MaxSources per render) or memory ran out.
  // Defined beside the samplers, the only callers, so that it inlines into them.
  int32_t TablesFor(const EffectWorld& world, SourceTables** tables);
  std::array<std::atomic<SourceTables*>, MaxSources> slots_;
  // TablesFor when the world has no tables yet.
  int32_t AddTables(const EffectWorld& world, SourceTables** found);
  std::unique_ptr<SourceTables> ReusedTables(const EffectWorld& world, const WorldStorage& storage);

  std::array<std::unique_ptr<SourceTables>, MaxSources> owned_;
  std::array<std::unique_ptr<SourceTables>, MaxSources> spare_;  // the last render's, for their memory
  std::mutex insertMutex_;
};

// Area sampler: the average of the source over the footprint
// [x - xRadius, x + xRadius] x [y - yRadius, y + yRadius] (Fixed pixels), exact
// for fractional edges (the integral of the piecewise-constant image). The cost
// is bounded whatever the radius: footprints up to 4 x 4 pixels are summed from
// the pixels, larger ones from the cache's tables (at most 16 table reads up to
// 128 rows by 512 columns at 8 bits, more columns at the other depths; beyond
// that a few more per 64 rows, which the effect's radius of at most 16 pixels
// never needs). The
// params' area field is not read: the radii define the footprint.
// Radii are taken by magnitude; a zero radius is read as 1/65536 pixel. A
// footprint that lies within a single pixel returns that pixel bit for bit (so
// xRadius = yRadius = 0.5 at an integer point returns that pixel).
template <class Pixel>
int32_t AreaSample(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination);

// The area sampler with its small footprints summed by the portable code
// (vector false) or by the vector code (vector true), which x86-64 processors
// with AVX2 and FMA run outside Windows and all others replace with the
// portable code.
// Both give the same bits; AreaSample takes the vector code where it runs.
template <class Pixel, bool vector>
int32_t AreaSampleWith(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination);
// Whether AreaSampleWith<Pixel, true> runs the vector code on this processor.
bool VectorSamplingRuns();

// Point sampler: bilinear interpolation between the four pixel centres around
// (x, y), alpha-weighted like the area sampler. The effect never calls it.
template <class Pixel>
int32_t PointSample(Fixed x, Fixed y, const SampleParams* params, Pixel* destination);

extern template int32_t AreaSample<Pixel8>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
extern template int32_t AreaSample<Pixel16>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
extern template int32_t AreaSample<PixelFloat>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, PixelFloat*);
extern template int32_t AreaSampleWith<Pixel8, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
extern template int32_t AreaSampleWith<Pixel8, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
extern template int32_t AreaSampleWith<Pixel16, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
extern template int32_t AreaSampleWith<Pixel16, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
extern template int32_t AreaSampleWith<PixelFloat, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*,
                                                          PixelFloat*);
extern template int32_t AreaSampleWith<PixelFloat, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*,
                                                         PixelFloat*);
extern template int32_t PointSample<Pixel8>(Fixed, Fixed, const SampleParams*, Pixel8*);
extern template int32_t PointSample<Pixel16>(Fixed, Fixed, const SampleParams*, Pixel16*);
extern template int32_t PointSample<PixelFloat>(Fixed, Fixed, const SampleParams*, PixelFloat*);

}  // namespace velko::sim
