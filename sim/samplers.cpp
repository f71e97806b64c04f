#include "sim/samplers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include "host/codes.h"
#include "sim/world.h"

namespace velko::sim {
namespace {

// Sums of one channel set over a rectangle: alpha, and alpha times each colour.
template <class Sum>
struct ChannelSums {
  Sum alpha, red, green, blue;
};

// How each depth is summed. The integer sums use unsigned modular arithmetic:
// a difference of table entries is exact as long as the true box sum fits the
// type, whatever the entries themselves wrapped to. maxBlockColumns keeps every
// box of one band (at most BandRows rows) below that limit: 64 * 1024 * 255 * 255
// < 2^32, and 64 * 2^24 * 65535 * 65535 < 2^64.
template <class Pixel>
struct DepthTraits;
template <>
struct DepthTraits<Pixel8> {
  using Sum = uint32_t;
  static constexpr int64_t maxBlockColumns = 1024;
  static constexpr double white = 255.0;
};
template <>
struct DepthTraits<Pixel16> {
  using Sum = uint64_t;
  static constexpr int64_t maxBlockColumns = int64_t{1} << 24;
  static constexpr double white = 65535.0;
};
template <>
struct DepthTraits<PixelFloat> {
  using Sum = double;
  static constexpr int64_t maxBlockColumns = std::numeric_limits<int32_t>::max();
  static constexpr double white = 1.0;
};

// Rows per lazily built band: small enough that a band builds in well under a
// millisecond at 4K, large enough that most footprints (at most 33 rows for the
// effect) lie in one band.
constexpr int32_t BandRows = 64;

enum BandState : int { BandUnbuilt, BandBuilding, BandReady, BandFailed };

struct Band {
  std::atomic<int> state{BandUnbuilt};
  void* entries = nullptr;  // ChannelSums<Sum>[(width + 1) * (rows + 1)], owned
};

}  // namespace

// The tables of one source world: per band of rows, the sums over
// [0, x) x [bandTop, y) for every x in 0..width and y in bandTop..bandBottom.
// Bands are independent, so a band never waits for the bands above it.
struct SourceTables {
  WorldStorage storage;
  int32_t width;
  int32_t height;
  int32_t bandCount;
  std::unique_ptr<Band[]> bands;
  void (*freeEntries)(void*);
  std::atomic<int64_t> bytes{0};

  ~SourceTables() {
    for (int32_t b = 0; b < bandCount; ++b) freeEntries(bands[static_cast<size_t>(b)].entries);
  }
  bool Matches(const WorldStorage& other, const EffectWorld& world) const {
    return storage.data == other.data && storage.rowBytes == other.rowBytes &&
           storage.pixelFormat == other.pixelFormat && width == world.width && height == world.height;
  }
};

namespace {

template <class Pixel>
using SumsOf = ChannelSums<typename DepthTraits<Pixel>::Sum>;

template <class Pixel>
SumsOf<Pixel> Premultiplied(const Pixel& pixel) {
  using Sum = typename DepthTraits<Pixel>::Sum;
  const Sum alpha = pixel.alpha;
  return SumsOf<Pixel>{alpha, alpha * Sum{pixel.red}, alpha * Sum{pixel.green}, alpha * Sum{pixel.blue}};
}

template <class Sum>
void Accumulate(ChannelSums<Sum>& total, const ChannelSums<Sum>& more) {
  total.alpha += more.alpha;
  total.red += more.red;
  total.green += more.green;
  total.blue += more.blue;
}

template <class Pixel>
void BuildBand(const SourceTables& tables, int32_t band, SumsOf<Pixel>* entries) {
  using Sums = SumsOf<Pixel>;
  const auto stride = static_cast<size_t>(tables.width) + 1;
  const int32_t top = band * BandRows;
  const int32_t rows = std::min(BandRows, tables.height - top);
  std::fill(entries, entries + stride, Sums{});
  for (int32_t localRow = 1; localRow <= rows; ++localRow) {
    const Pixel* pixels = PixelAddress<Pixel>(tables.storage, 0, top + localRow - 1);
    const Sums* above = entries + static_cast<size_t>(localRow - 1) * stride;
    Sums* current = entries + static_cast<size_t>(localRow) * stride;
    Sums rowSum{};
    current[0] = Sums{};
    for (int32_t x = 0; x < tables.width; ++x) {
      Accumulate(rowSum, Premultiplied(pixels[x]));
      Sums entry = above[x + 1];
      Accumulate(entry, rowSum);
      current[x + 1] = entry;
    }
  }
}

// The band's entries, built now if no thread has built them; null if memory ran out.
template <class Pixel>
const SumsOf<Pixel>* BandEntries(SourceTables& tables, int32_t band) {
  Band& slot = tables.bands[static_cast<size_t>(band)];
  int state = slot.state.load(std::memory_order_acquire);
  if (state == BandReady) return static_cast<const SumsOf<Pixel>*>(slot.entries);
  if (state == BandUnbuilt && slot.state.compare_exchange_strong(state, BandBuilding, std::memory_order_acquire)) {
    const int32_t rows = std::min(BandRows, tables.height - band * BandRows);
    const size_t count = (static_cast<size_t>(tables.width) + 1) * (static_cast<size_t>(rows) + 1);
    auto* entries = new (std::nothrow) SumsOf<Pixel>[count];
    if (entries != nullptr) {
      BuildBand<Pixel>(tables, band, entries);
      tables.bytes.fetch_add(static_cast<int64_t>(count * sizeof(SumsOf<Pixel>)), std::memory_order_relaxed);
    }
    slot.entries = entries;
    slot.state.store(entries != nullptr ? BandReady : BandFailed, std::memory_order_release);
    slot.state.notify_all();
    return entries;
  }
  while ((state = slot.state.load(std::memory_order_acquire)) == BandBuilding) {
#ifdef _WIN32
    // mingw-w64's libstdc++ 12 has no native atomic wait and can miss the
    // notify_all, leaving this thread asleep for good; a band builds in well
    // under a millisecond, so yielding costs nothing.
    std::this_thread::yield();
#else
    slot.state.wait(BandBuilding);
#endif
  }
  return state == BandReady ? static_cast<const SumsOf<Pixel>*>(slot.entries) : nullptr;
}

// Sum over the pixels [x0, x1) x [y0, y1), all inside the world, as doubles.
// Empty when a band could not be built.
template <class Pixel>
std::optional<ChannelSums<double>> BoxSum(SourceTables& tables, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  using Sums = SumsOf<Pixel>;
  ChannelSums<double> total{0.0, 0.0, 0.0, 0.0};
  const auto stride = static_cast<int64_t>(tables.width) + 1;
  for (int64_t bandTop = y0 - y0 % BandRows; bandTop < y1; bandTop += BandRows) {
    const auto band = static_cast<int32_t>(bandTop / BandRows);
    const Sums* entries = BandEntries<Pixel>(tables, band);
    if (entries == nullptr) return std::nullopt;
    const int64_t upper = std::max(y0, bandTop) - bandTop;
    const int64_t lower = std::min(y1, bandTop + BandRows) - bandTop;
    for (int64_t left = x0; left < x1; left += DepthTraits<Pixel>::maxBlockColumns) {
      const int64_t right = std::min(x1, left + DepthTraits<Pixel>::maxBlockColumns);
      const Sums& a = entries[upper * stride + left];
      const Sums& b = entries[upper * stride + right];
      const Sums& c = entries[lower * stride + left];
      const Sums& d = entries[lower * stride + right];
      // In the sum type first: modular differences are exact, double ones are not needed.
      total.alpha += static_cast<double>(d.alpha - c.alpha - b.alpha + a.alpha);
      total.red += static_cast<double>(d.red - c.red - b.red + a.red);
      total.green += static_cast<double>(d.green - c.green - b.green + a.green);
      total.blue += static_cast<double>(d.blue - c.blue - b.blue + a.blue);
    }
  }
  return total;
}

// A run of whole pixels [first, end) and how much of each the footprint covers.
struct Segment {
  int64_t first;
  int64_t end;
  double coverage;
};

// Splits [from, to) (pixel-edge coordinates, inside 0..size, from < to) into at
// most three runs: a partly covered first pixel, whole pixels, a partly covered
// last pixel.
int SplitSpan(double from, double to, Segment (&segments)[3]) {
  const auto firstPixel = static_cast<int64_t>(std::floor(from));
  const auto lastPixel = static_cast<int64_t>(std::ceil(to)) - 1;
  if (firstPixel == lastPixel) {
    segments[0] = Segment{firstPixel, firstPixel + 1, to - from};
    return 1;
  }
  int count = 0;
  segments[count++] = Segment{firstPixel, firstPixel + 1, static_cast<double>(firstPixel + 1) - from};
  if (lastPixel > firstPixel + 1) segments[count++] = Segment{firstPixel + 1, lastPixel, 1.0};
  segments[count++] = Segment{lastPixel, lastPixel + 1, to - static_cast<double>(lastPixel)};
  return count;
}

// Integers: rounded to nearest and clamped to 0..white. Float: beyond the float
// range becomes an infinity, as converting such a double directly is undefined.
template <class Channel>
Channel ToChannel(double value, double white) {
  if constexpr (std::is_floating_point_v<Channel>) {
    constexpr double largest = std::numeric_limits<Channel>::max();
    if (value > largest) return std::numeric_limits<Channel>::infinity();
    if (value < -largest) return -std::numeric_limits<Channel>::infinity();
    return static_cast<Channel>(value);
  } else {
    if (!(value > 0.0)) return 0;  // also NaN
    return static_cast<Channel>(std::min(std::floor(value + 0.5), white));
  }
}

// Writes the alpha-weighted result: alpha = alphaSum / area, colour = colourSum / alphaSum.
template <class Pixel>
void WriteWeighted(const ChannelSums<double>& sums, double area, Pixel* destination) {
  using Channel = decltype(Pixel::alpha);
  constexpr double white = DepthTraits<Pixel>::white;
  Pixel result{};
  result.alpha = ToChannel<Channel>(sums.alpha / area, white);
  if (sums.alpha != 0.0) {
    result.red = ToChannel<Channel>(sums.red / sums.alpha, white);
    result.green = ToChannel<Channel>(sums.green / sums.alpha, white);
    result.blue = ToChannel<Channel>(sums.blue / sums.alpha, white);
  }
  *destination = result;
}

// A pixel as the weighted average of itself: transparent black when its alpha is 0.
template <class Pixel>
Pixel AloneWeighted(const Pixel& pixel) {
  if (pixel.alpha == 0) return Pixel{};
  return pixel;
}

double RadiusPixels(Fixed radius) {
  const double magnitude = std::fabs(static_cast<double>(radius)) / FixedOne;
  return magnitude == 0.0 ? 1.0 / FixedOne : magnitude;
}

// The storage of a world that a sampler of this depth may read.
template <class Pixel>
std::optional<WorldStorage> SampledStorage(const SampleParams* params, const void* destination) {
  if (params == nullptr || destination == nullptr || params->source == nullptr) return std::nullopt;
  std::optional<WorldStorage> storage = CheckedStorageOf(*params->source);
  if (!storage || storage->pixelFormat != PixelFormatOf<Pixel>) return std::nullopt;
  return storage;
}

}  // namespace

AreaSampleCache::AreaSampleCache() {
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_relaxed);
}

AreaSampleCache::~AreaSampleCache() = default;

void AreaSampleCache::Reset() {
  std::lock_guard lock(insertMutex_);
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_relaxed);
  for (auto& owned : owned_) owned.reset();
}

int64_t AreaSampleCache::tableBytes() const {
  int64_t total = 0;
  for (const auto& slot : slots_) {
    if (const SourceTables* tables = slot.load(std::memory_order_acquire)) {
      total += tables->bytes.load(std::memory_order_relaxed);
    }
  }
  return total;
}

namespace {

template <class Sum>
void FreeEntries(void* entries) {
  delete[] static_cast<ChannelSums<Sum>*>(entries);
}

void (*FreeEntriesFor(FourCharCode format))(void*) {
  switch (format) {
    case PixelFormat8:
      return FreeEntries<DepthTraits<Pixel8>::Sum>;
    case PixelFormat16:
      return FreeEntries<DepthTraits<Pixel16>::Sum>;
    default:
      return FreeEntries<DepthTraits<PixelFloat>::Sum>;
  }
}

}  // namespace

SourceTables* AreaSampleCache::TablesFor(const EffectWorld& world) {
  const std::optional<WorldStorage> storage = CheckedStorageOf(world);
  if (!storage) return nullptr;
  // Lock-free look-up: the slots only fill up until the next Reset.
  for (auto& slot : slots_) {
    SourceTables* tables = slot.load(std::memory_order_acquire);
    if (tables == nullptr) break;
    if (tables->Matches(*storage, world)) return tables;
  }
  std::lock_guard lock(insertMutex_);
  size_t free = 0;
  for (; free < MaxSources; ++free) {
    SourceTables* tables = slots_[free].load(std::memory_order_relaxed);
    if (tables == nullptr) break;
    if (tables->Matches(*storage, world)) return tables;
  }
  if (free == MaxSources) return nullptr;
  auto tables = std::unique_ptr<SourceTables>(new (std::nothrow) SourceTables{});
  if (!tables) return nullptr;
  const int32_t bandCount = world.height / BandRows + (world.height % BandRows != 0 ? 1 : 0);
  tables->bands.reset(new (std::nothrow) Band[static_cast<size_t>(std::max(bandCount, 1))]);
  if (!tables->bands) return nullptr;
  tables->storage = *storage;
  tables->width = world.width;
  tables->height = world.height;
  tables->bandCount = bandCount;
  tables->freeEntries = FreeEntriesFor(storage->pixelFormat);
  owned_[free] = std::move(tables);
  slots_[free].store(owned_[free].get(), std::memory_order_release);
  return owned_[free].get();
}

template <class Pixel>
int32_t AreaSample(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  const std::optional<WorldStorage> storage = SampledStorage<Pixel>(params, destination);
  if (!storage) return ErrBadHostCall;
  const EffectWorld& world = *params->source;
  const double xRadius = RadiusPixels(params->xRadius);
  const double yRadius = RadiusPixels(params->yRadius);
  // Pixel-edge coordinates: pixel i covers [i, i + 1).
  const double left = static_cast<double>(x) / FixedOne + 0.5 - xRadius;
  const double right = static_cast<double>(x) / FixedOne + 0.5 + xRadius;
  const double top = static_cast<double>(y) / FixedOne + 0.5 - yRadius;
  const double bottom = static_cast<double>(y) / FixedOne + 0.5 + yRadius;
  const double clampedLeft = std::max(left, 0.0);
  const double clampedRight = std::min(right, static_cast<double>(world.width));
  const double clampedTop = std::max(top, 0.0);
  const double clampedBottom = std::min(bottom, static_cast<double>(world.height));
  if (clampedRight <= clampedLeft || clampedBottom <= clampedTop) {
    *destination = Pixel{};
    return ErrNone;
  }

  Segment columns[3];
  Segment rows[3];
  const int columnCount = SplitSpan(clampedLeft, clampedRight, columns);
  const int rowCount = SplitSpan(clampedTop, clampedBottom, rows);
  const bool insideWorld = left == clampedLeft && right == clampedRight && top == clampedTop && bottom == clampedBottom;
  if (columnCount == 1 && rowCount == 1 && insideWorld) {
    // The whole footprint lies in one pixel: its average is that pixel, exactly.
    *destination = AloneWeighted(*PixelAddress<Pixel>(*storage, static_cast<int32_t>(columns[0].first),
                                                      static_cast<int32_t>(rows[0].first)));
    return ErrNone;
  }

  SourceTables* tables = cache.TablesFor(world);
  if (tables == nullptr) return ErrOutOfMemory;
  ChannelSums<double> weighted{0.0, 0.0, 0.0, 0.0};
  for (int r = 0; r < rowCount; ++r) {
    for (int c = 0; c < columnCount; ++c) {
      const std::optional<ChannelSums<double>> box =
          BoxSum<Pixel>(*tables, columns[c].first, columns[c].end, rows[r].first, rows[r].end);
      if (!box) return ErrOutOfMemory;
      const double coverage = columns[c].coverage * rows[r].coverage;
      weighted.alpha += coverage * box->alpha;
      weighted.red += coverage * box->red;
      weighted.green += coverage * box->green;
      weighted.blue += coverage * box->blue;
    }
  }
  WriteWeighted(weighted, (2.0 * xRadius) * (2.0 * yRadius), destination);
  return ErrNone;
}

template <class Pixel>
int32_t PointSample(Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  const std::optional<WorldStorage> storage = SampledStorage<Pixel>(params, destination);
  if (!storage) return ErrBadHostCall;
  const EffectWorld& world = *params->source;
  const double column = static_cast<double>(x) / FixedOne;
  const double row = static_cast<double>(y) / FixedOne;
  const auto left = static_cast<int64_t>(std::floor(column));
  const auto up = static_cast<int64_t>(std::floor(row));
  const double across = column - static_cast<double>(left);
  const double down = row - static_cast<double>(up);
  ChannelSums<double> weighted{0.0, 0.0, 0.0, 0.0};
  for (int64_t dy = 0; dy < 2; ++dy) {
    for (int64_t dx = 0; dx < 2; ++dx) {
      const int64_t px = left + dx;
      const int64_t py = up + dy;
      const double weight = (dx == 0 ? 1.0 - across : across) * (dy == 0 ? 1.0 - down : down);
      if (weight == 0.0 || px < 0 || py < 0 || px >= world.width || py >= world.height) continue;
      const Pixel& pixel = *PixelAddress<Pixel>(*storage, static_cast<int32_t>(px), static_cast<int32_t>(py));
      const double alpha = static_cast<double>(pixel.alpha);
      weighted.alpha += weight * alpha;
      weighted.red += weight * alpha * static_cast<double>(pixel.red);
      weighted.green += weight * alpha * static_cast<double>(pixel.green);
      weighted.blue += weight * alpha * static_cast<double>(pixel.blue);
    }
  }
  WriteWeighted(weighted, 1.0, destination);
  return ErrNone;
}

template int32_t AreaSample<Pixel8>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
template int32_t AreaSample<Pixel16>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
template int32_t AreaSample<PixelFloat>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, PixelFloat*);
template int32_t PointSample<Pixel8>(Fixed, Fixed, const SampleParams*, Pixel8*);
template int32_t PointSample<Pixel16>(Fixed, Fixed, const SampleParams*, Pixel16*);
template int32_t PointSample<PixelFloat>(Fixed, Fixed, const SampleParams*, PixelFloat*);

}  // namespace velko::sim
