/*
 * Filters a source world around a Fixed position into one destination pixel. The area path takes
 * the source's tables from the shared cache, turns position and radii into one filter per axis,
 * then sums a small footprint straight from the pixels, by vector or portable code, and a larger
 * one from the tables. The point path needs no cache and always takes the portable small sum.
 * Every failure returns before the destination is written.
 */
#include "sim/engine/samplers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "host/codes.h"
#include "sim/engine/area_tables.h"
#include "sim/engine/footprint_weights.h"
#include "sim/engine/small_footprint.h"
#include "sim/engine/small_footprint_avx2.h"
#include "sim/engine/world.h"

namespace velko::sim {
namespace {

[[gnu::always_inline]] inline bool VectorCodeRuns() {
#if VELKO_VECTOR_SAMPLING
  // The processor is asked once; initialising a local static is thread-safe, so samplers on many
  // threads can share the answer.
  static const bool runs = avx2::ProcessorRuns();
  return runs;
#else
  return false;
#endif
}

// A radius by magnitude, in Fixed; zero becomes the smallest radius.
int64_t RadiusOf(Fixed radius) { return std::max<int64_t>(1, std::abs(int64_t{radius})); }

// The storage of a world that a sampler of this depth may read.
template <class Pixel>
std::optional<WorldStorage> SampledStorage(const SampleParams* params, const void* destination) {
  if (params == nullptr || destination == nullptr || params->source == nullptr) return std::nullopt;
  std::optional<WorldStorage> storage = CheckedStorageOf(*params->source);
  // Must hold before the storage is read as Pixel, whose size and channel type set how its bytes
  // are taken.
  if (!storage || storage->pixelFormat != PixelFormatOf<Pixel>) return std::nullopt;
  return storage;
}

// last is inclusive: columns 10 to 13 differ by 3 and are four pixels, still small; 10 to 14 are
// not.
bool Small(const AxisFilter& filter) { return filter.last - filter.first < SmallFootprintPixels; }

// A small footprint by the portable code, the edge mode folding what lies outside.
template <class Pixel>
[[gnu::noinline]] void WriteSmallFootprintPortable(const WorldStorage& storage, const EffectWorld& world,
                                                   const AxisFilter& columns, const AxisFilter& rows, EdgeMode edge,
                                                   Pixel* destination) {
  WriteWeighted(
      SmallFootprintSums<Pixel>(storage, TapsOf(columns, world.width, edge), TapsOf(rows, world.height, edge)),
      destination);
}

}  // namespace

bool VectorSamplingRuns() { return VectorCodeRuns(); }

template <class Pixel, bool vector>
int32_t AreaSampleWith(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination,
                       EdgeMode edge) {
  if (params == nullptr || destination == nullptr || params->source == nullptr) return ErrBadHostCall;
  const EffectWorld& world = *params->source;
  SourceTables* tables = nullptr;
  // Runs for small footprints too, as they read their pixels through the storage kept in these
  // tables.
  if (const int32_t code = cache.TablesFor(world, &tables); code != ErrNone) return code;
  if (tables->storage.pixelFormat != PixelFormatOf<Pixel>) return ErrBadHostCall;

  const int64_t columnHalfWidth = RadiusOf(params->xRadius);
  const int64_t rowHalfWidth = RadiusOf(params->yRadius);
  const AxisTaper columnTaper = AxisTaperOf(columnHalfWidth);
  const AxisFilter columns = AxisFilterOf(x, columnTaper);
  // The taper depends on the radius alone, not on the position, so equal radii share one.
  const AxisFilter rows = AxisFilterOf(y, rowHalfWidth == columnHalfWidth ? columnTaper : AxisTaperOf(rowHalfWidth));
  if (Small(columns) && Small(rows)) {
#if VELKO_VECTOR_SAMPLING
    // The vector code is given no edge mode, so the whole footprint must lie inside the world. The
    // width test keeps windowX from going negative in worlds narrower than the four pixels read.
    if (vector && VectorCodeRuns() && columns.first >= 0 && rows.first >= 0 && columns.last < world.width &&
        rows.last < world.height && world.width >= SmallFootprintPixels) {
      // Four pixels of each row are read: from the footprint's first, or as far
      // right as the world allows. They always hold the footprint's.
      const int64_t windowX = std::min(columns.first, int64_t{world.width} - SmallFootprintPixels);
      // In a world 100 wide, columns 97 to 99 give windowX = min(97, 96) = 96, so pixels 96 to 99
      // are read.
      avx2::WriteSmallFootprint(tables->storage, columns, rows, windowX, destination);
      return ErrNone;
    }
#endif
    WriteSmallFootprintPortable(tables->storage, world, columns, rows, edge, destination);
    return ErrNone;
  }
  ChannelSums<double> weighted{0.0, 0.0, 0.0, 0.0};
  // Each axis is partitioned with the edge mode first, so the sums already account for what lies
  // outside the world.
  if (!WeightedTableSums<Pixel>(*tables, PartitionOf(columns, world.width, edge), PartitionOf(rows, world.height, edge),
                                weighted)) {
    return ErrOutOfMemory;
  }
  WriteWeighted(weighted, destination);
  return ErrNone;
}

template <class Pixel>
int32_t AreaSample(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination,
                   EdgeMode edge) {
  // True only permits the vector code; the portable code still takes over where the processor or
  // the footprint rules it out.
  return AreaSampleWith<Pixel, true>(cache, x, y, params, destination, edge);
}

template <class Pixel>
int32_t PointSample(Fixed x, Fixed y, const SampleParams* params, Pixel* destination, EdgeMode edge) {
  const std::optional<WorldStorage> storage = SampledStorage<Pixel>(params, destination);
  if (!storage) return ErrBadHostCall;
  // The area filter of the smallest footprint is bilinear interpolation.
  constexpr int64_t HalfPixel = 0x8000;
  // 0x8000 is 32768 / 65536 = 0.5 pixel. At x = 10.25, pixel 10 weighs 0.75 and pixel 11 weighs
  // 0.25.
  WriteSmallFootprintPortable(*storage, *params->source, AxisFilterOf(x, HalfPixel), AxisFilterOf(y, HalfPixel), edge,
                              destination);
  return ErrNone;
}

// The templates' bodies are visible only here, so these instantiations supply what the header
// declares extern; the two lists must match.
#define VELKO_SAMPLERS_OF(Pixel)                                                                                       \
  template int32_t AreaSample<Pixel>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*, EdgeMode);           \
  template int32_t AreaSampleWith<Pixel, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*,           \
                                                EdgeMode);                                                             \
  template int32_t AreaSampleWith<Pixel, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel*, EdgeMode); \
  template int32_t PointSample<Pixel>(Fixed, Fixed, const SampleParams*, Pixel*, EdgeMode);
VELKO_SAMPLERS_OF(Pixel8)
VELKO_SAMPLERS_OF(Pixel16)
VELKO_SAMPLERS_OF(PixelFloat)
#undef VELKO_SAMPLERS_OF

}  // namespace velko::sim
