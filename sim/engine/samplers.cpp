#include "sim/engine/samplers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>

#include "host/codes.h"
#include "sim/engine/world.h"

// Not for Windows: GCC there does not align the stack to 32 bytes, and may
// spill 256-bit registers with aligned moves.
#if defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#define VELKO_VECTOR_SAMPLING 1
#else
#define VELKO_VECTOR_SAMPLING 0
#endif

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
// millisecond at 4K, large enough that every footprint the effect asks for (at
// most 33 rows) lies in one band or two neighbours, which the lattice reads at once.
constexpr int32_t BandRows = 64;

enum BandState : int { BandUnbuilt, BandBuilding, BandReady, BandFailed };

struct Band {
  std::atomic<int> state{BandUnbuilt};
  // ChannelSums<Sum>[(width + 1) * (rows + 1)], owned; from malloc, as plain
  // numbers that are written before they are read.
  void* entries = nullptr;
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
  std::atomic<int64_t> bytes{0};

  ~SourceTables() {
    for (int32_t b = 0; b < bandCount; ++b) std::free(bands[static_cast<size_t>(b)].entries);
  }
  // The record's storage bytes and size when the tables were made: a record
  // with the same bytes is the same, already checked world.
  static constexpr size_t StorageBytes = 0x20;  // what SetStorage writes
  static constexpr size_t StorageWords = StorageBytes / sizeof(uint64_t);
  uint64_t storageWords[StorageWords];
  uint64_t sizeWord;  // width and height, as the record holds them

  void Remember(const EffectWorld& world) {
    std::memcpy(storageWords, world.hostOwned0, StorageBytes);
    std::memcpy(&sizeWord, &world.width, sizeof sizeWord);
  }
  // Asked by every sample: word compares, with no call to memcmp.
  bool Describes(const EffectWorld& world) const {
    uint64_t differ = SizeWordOf(world) ^ sizeWord;
    for (size_t i = 0; i < StorageWords; ++i) {
      uint64_t word;
      std::memcpy(&word, world.hostOwned0 + i * sizeof word, sizeof word);
      differ |= word ^ storageWords[i];
    }
    return differ == 0;
  }
  static uint64_t SizeWordOf(const EffectWorld& world) {
    static_assert(offsetof(EffectWorld, height) == offsetof(EffectWorld, width) + sizeof(int32_t));
    uint64_t word;
    std::memcpy(&word, &world.width, sizeof word);
    return word;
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
    auto* entries = static_cast<SumsOf<Pixel>*>(slot.entries);
    if (entries == nullptr) {
      entries = static_cast<SumsOf<Pixel>*>(std::malloc(count * sizeof(SumsOf<Pixel>)));
      if (entries != nullptr) {
        tables.bytes.fetch_add(static_cast<int64_t>(count * sizeof(SumsOf<Pixel>)), std::memory_order_relaxed);
      }
    }
    if (entries != nullptr) BuildBand<Pixel>(tables, band, entries);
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

// How a footprint's edges [from, to) (Fixed pixel-edge coordinates, clamped to
// the world, from < to) cut the pixel grid: up to three runs of pixels (a partly
// covered first pixel, whole pixels, a partly covered last pixel), given by their
// boundaries points[0..runs] and their coverage in 1/65536 of a pixel.
struct Span {
  int runs;
  int64_t points[4];
  int64_t coverage[3];
};

[[gnu::always_inline]] inline Span SpanOf(int64_t from, int64_t to) {
  const int64_t firstPixel = from >> 16;
  const int64_t lastPixel = (to - 1) >> 16;
  if (firstPixel == lastPixel) return Span{1, {firstPixel, firstPixel + 1}, {to - from}};
  const int64_t firstCoverage = ((firstPixel + 1) << 16) - from;
  const int64_t lastCoverage = to - (lastPixel << 16);
  if (lastPixel == firstPixel + 1) {
    return Span{2, {firstPixel, lastPixel, lastPixel + 1}, {firstCoverage, lastCoverage}};
  }
  return Span{3, {firstPixel, firstPixel + 1, lastPixel, lastPixel + 1}, {firstCoverage, FixedOne, lastCoverage}};
}

// Widest footprint, in pixels, that the two-band lattice below sums without
// overflow: 2 * 64 rows * 512 * 255 * 255 < 2^32, and 128 * 2^23 * 65535^2 < 2^64.
template <class Pixel>
inline constexpr int64_t LatticeMaxColumns = DepthTraits<Pixel>::maxBlockColumns / 2;

// The coverage-weighted sums over a footprint whose rows lie in at most two
// neighbouring bands: the table entries at the up to 4 x 4 run boundaries are
// read once, with the second band's entries added to the first band's last row
// so that both read as one table.
template <class Pixel>
bool LatticeSums(SourceTables& tables, const Span& columns, const Span& rows, ChannelSums<double>& weighted) {
  using Sums = SumsOf<Pixel>;
  const int64_t firstBand = rows.points[0] / BandRows;
  const int64_t bandTop = firstBand * BandRows;
  const Sums* upper = BandEntries<Pixel>(tables, static_cast<int32_t>(firstBand));
  if (upper == nullptr) return false;
  const Sums* lower = nullptr;
  if (rows.points[rows.runs] > bandTop + BandRows) {
    lower = BandEntries<Pixel>(tables, static_cast<int32_t>(firstBand + 1));
    if (lower == nullptr) return false;
  }
  const auto stride = static_cast<int64_t>(tables.width) + 1;
  Sums lattice[4][4];
  for (int r = 0; r <= rows.runs; ++r) {
    const int64_t local = rows.points[r] - bandTop;
    for (int c = 0; c <= columns.runs; ++c) {
      const int64_t column = columns.points[c];
      if (local <= BandRows) {
        lattice[r][c] = upper[local * stride + column];
      } else {
        lattice[r][c] = upper[BandRows * stride + column];
        Accumulate(lattice[r][c], lower[(local - BandRows) * stride + column]);
      }
    }
  }
  for (int r = 0; r < rows.runs; ++r) {
    for (int c = 0; c < columns.runs; ++c) {
      const Sums& a = lattice[r][c];
      const Sums& b = lattice[r][c + 1];
      const Sums& d = lattice[r + 1][c];
      const Sums& e = lattice[r + 1][c + 1];
      const auto coverage = static_cast<double>(columns.coverage[c] * rows.coverage[r]);
      // Differences in the sum type first: modular differences are exact.
      weighted.alpha += coverage * static_cast<double>(e.alpha - d.alpha - b.alpha + a.alpha);
      weighted.red += coverage * static_cast<double>(e.red - d.red - b.red + a.red);
      weighted.green += coverage * static_cast<double>(e.green - d.green - b.green + a.green);
      weighted.blue += coverage * static_cast<double>(e.blue - d.blue - b.blue + a.blue);
    }
  }
  return true;
}

// Any footprint, one box of runs at a time: for footprints taller than two bands
// or wider than the lattice takes.
template <class Pixel>
bool BoxByBoxSums(SourceTables& tables, const Span& columns, const Span& rows, ChannelSums<double>& weighted) {
  for (int r = 0; r < rows.runs; ++r) {
    for (int c = 0; c < columns.runs; ++c) {
      const std::optional<ChannelSums<double>> box =
          BoxSum<Pixel>(tables, columns.points[c], columns.points[c + 1], rows.points[r], rows.points[r + 1]);
      if (!box) return false;
      const auto coverage = static_cast<double>(columns.coverage[c] * rows.coverage[r]);
      weighted.alpha += coverage * box->alpha;
      weighted.red += coverage * box->red;
      weighted.green += coverage * box->green;
      weighted.blue += coverage * box->blue;
    }
  }
  return true;
}

// Integers: rounded to nearest and clamped to 0..white, without branches (the
// picture decides which way they would go). Float: beyond the float range
// becomes an infinity, as converting such a double directly is undefined.
template <class Channel>
Channel ToChannel(double value, double white) {
  if constexpr (std::is_floating_point_v<Channel>) {
    constexpr double largest = std::numeric_limits<Channel>::max();
    if (value > largest) return std::numeric_limits<Channel>::infinity();
    if (value < -largest) return -std::numeric_limits<Channel>::infinity();
    return static_cast<Channel>(value);
  } else {
    // max(0, NaN) is 0; truncating a value in 0.5 .. white after adding a half rounds to nearest.
    return static_cast<Channel>(std::min(std::max(0.0, value + 0.5), white));
  }
}

// Writes the alpha-weighted result: alpha = alphaSum / area, colour = colourSum / alphaSum.
template <class Pixel>
[[gnu::always_inline]] inline void WriteWeighted(const ChannelSums<double>& sums, double area, Pixel* destination) {
  using Channel = decltype(Pixel::alpha);
  constexpr double white = DepthTraits<Pixel>::white;
  double perAlpha = 0.0;
  if constexpr (std::is_integral_v<Channel>) {
    // Integer alpha sums are never negative, and where they are 0 so are the
    // colour sums: any finite factor gives colour 0 there.
    perAlpha = 1.0 / std::max(sums.alpha, std::numeric_limits<double>::min());
  } else if (sums.alpha != 0.0) {
    perAlpha = 1.0 / sums.alpha;
  }
  *destination =
      Pixel{ToChannel<Channel>(sums.alpha / area, white), ToChannel<Channel>(sums.red * perAlpha, white),
            ToChannel<Channel>(sums.green * perAlpha, white), ToChannel<Channel>(sums.blue * perAlpha, white)};
}

// A pixel as the weighted average of itself: transparent black when its alpha is 0.
template <class Pixel>
Pixel AloneWeighted(const Pixel& pixel) {
  if (pixel.alpha == 0) return Pixel{};
  return pixel;
}

// A radius by magnitude, in Fixed; zero becomes the smallest radius.
int64_t RadiusOf(Fixed radius) { return std::max<int64_t>(1, std::abs(int64_t{radius})); }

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
  // This render's tables keep their memory for the next render; older ones go.
  spare_ = std::move(owned_);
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

// Tables of the last render for a world of the same size and format, their band
// memory kept but every band to be built again: renders of a sequence of frames
// then touch memory that is already mapped.
std::unique_ptr<SourceTables> AreaSampleCache::ReusedTables(const EffectWorld& world, const WorldStorage& storage) {
  for (auto& spare : spare_) {
    if (spare && spare->width == world.width && spare->height == world.height &&
        spare->storage.pixelFormat == storage.pixelFormat) {
      for (int32_t b = 0; b < spare->bandCount; ++b) {
        spare->bands[static_cast<size_t>(b)].state.store(BandUnbuilt, std::memory_order_relaxed);
      }
      return std::move(spare);
    }
  }
  return nullptr;
}

// Every sample asks, so the look-up is small enough to inline into the samplers.
inline int32_t AreaSampleCache::TablesFor(const EffectWorld& world, SourceTables** found) {
  // Lock-free look-up: the slots only fill up until the next Reset.
  for (auto& slot : slots_) {
    SourceTables* tables = slot.load(std::memory_order_acquire);
    if (tables == nullptr) break;
    if (tables->Describes(world)) {
      *found = tables;
      return ErrNone;
    }
  }
  return AddTables(world, found);
}

int32_t AreaSampleCache::AddTables(const EffectWorld& world, SourceTables** found) {
  const std::optional<WorldStorage> storage = CheckedStorageOf(world);
  if (!storage) return ErrBadHostCall;
  std::lock_guard lock(insertMutex_);
  size_t free = 0;
  for (; free < MaxSources; ++free) {
    SourceTables* tables = slots_[free].load(std::memory_order_relaxed);
    if (tables == nullptr) break;
    if (tables->Describes(world)) {
      *found = tables;
      return ErrNone;
    }
  }
  if (free == MaxSources) return ErrOutOfMemory;
  std::unique_ptr<SourceTables> tables = ReusedTables(world, *storage);
  if (!tables) {
    tables.reset(new (std::nothrow) SourceTables{});
    if (!tables) return ErrOutOfMemory;
    const int32_t bandCount = world.height / BandRows + (world.height % BandRows != 0 ? 1 : 0);
    tables->bands.reset(new (std::nothrow) Band[static_cast<size_t>(std::max(bandCount, 1))]);
    if (!tables->bands) return ErrOutOfMemory;
    tables->width = world.width;
    tables->height = world.height;
    tables->bandCount = bandCount;
  }
  tables->storage = *storage;
  tables->Remember(world);
  owned_[free] = std::move(tables);
  slots_[free].store(owned_[free].get(), std::memory_order_release);
  *found = owned_[free].get();
  return ErrNone;
}

namespace {

// Footprints up to this many pixels each way are summed from the pixels
// themselves: no table is built for them, and at this size reading the pixels
// costs no more than reading the tables.
constexpr int64_t DirectPixelsMax = 4;

// Integer depths sum along a row in 64-bit integers, which are exact (8 bits:
// 255 * 255 * 65536 * 4 < 2^34; 16 bits: 65535 * 65535 * 65536 * 4 < 2^50, so
// also exact as a double) and do not wait on floating-point latency; float in double.
// Signed, as a signed integer converts to a double in one instruction.
template <class Pixel>
using DirectSum = std::conditional_t<std::is_integral_v<decltype(Pixel::alpha)>, int64_t, double>;

// What the rows' sums are added up in. At 8 bits integers too: every sum is
// below 255 * 255 * (4 * 65536)^2 < 2^53, where the doubles would be exact as
// well, so the result is the same and only converted once.
template <class Pixel>
using DirectTotal = std::conditional_t<std::is_same_v<Pixel, Pixel8>, int64_t, double>;

// Coverage of each pixel of a span of at most DirectPixelsMax pixels, in 1/65536
// of a pixel: a partly covered first and last pixel, whole ones between them.
template <class Sum>
[[gnu::always_inline]] inline void PixelCoverage(int64_t from, int64_t to, const Span& span,
                                                 Sum (&coverage)[DirectPixelsMax]) {
  static_assert(DirectPixelsMax == 4);
  const int64_t first = span.points[0];
  const int64_t count = span.points[span.runs] - first;
  if (count == 1) {
    coverage[0] = static_cast<Sum>(to - from);
    return;
  }
  coverage[1] = static_cast<Sum>(FixedOne);
  coverage[2] = static_cast<Sum>(FixedOne);
  coverage[0] = static_cast<Sum>(((first + 1) << 16) - from);
  coverage[count - 1] = static_cast<Sum>(to - ((first + count - 1) << 16));
}

// The coverage-weighted sums over a small footprint, pixel by pixel; Width is
// the footprint's width in pixels, so that the loop along a row unrolls.
template <class Pixel, int64_t Width>
[[gnu::always_inline]] inline ChannelSums<double> DirectSums(const WorldStorage& storage, int64_t left, int64_t right,
                                                             const Span& columns, int64_t top, int64_t bottom,
                                                             const Span& rows) {
  using Sum = DirectSum<Pixel>;
  Sum columnCoverage[DirectPixelsMax];
  Sum rowCoverage[DirectPixelsMax];
  PixelCoverage(left, right, columns, columnCoverage);
  PixelCoverage(top, bottom, rows, rowCoverage);
  using Total = DirectTotal<Pixel>;
  ChannelSums<Total> weighted{0, 0, 0, 0};
  for (int64_t row = rows.points[0]; row < rows.points[rows.runs]; ++row) {
    const Pixel* pixels =
        PixelAddress<Pixel>(storage, static_cast<int32_t>(columns.points[0]), static_cast<int32_t>(row));
    ChannelSums<Sum> across{0, 0, 0, 0};
#pragma GCC unroll 4
    for (int64_t i = 0; i < Width; ++i) {
      const Sum alpha = static_cast<Sum>(pixels[i].alpha) * columnCoverage[i];
      across.alpha += alpha;
      across.red += alpha * static_cast<Sum>(pixels[i].red);
      across.green += alpha * static_cast<Sum>(pixels[i].green);
      across.blue += alpha * static_cast<Sum>(pixels[i].blue);
    }
    const auto down = static_cast<Total>(rowCoverage[row - rows.points[0]]);
    weighted.alpha += down * static_cast<Total>(across.alpha);
    weighted.red += down * static_cast<Total>(across.red);
    weighted.green += down * static_cast<Total>(across.green);
    weighted.blue += down * static_cast<Total>(across.blue);
  }
  return ChannelSums<double>{static_cast<double>(weighted.alpha), static_cast<double>(weighted.red),
                             static_cast<double>(weighted.green), static_cast<double>(weighted.blue)};
}

// A footprint's edges clamped to the world, in Fixed pixel-edge coordinates.
struct FootprintEdges {
  int64_t left, right, top, bottom;
};

#if VELKO_VECTOR_SAMPLING
// The vector code: a footprint of at most 4 x 4 pixels, four channels to a
// register of doubles, in the order of the pixel (alpha, red, green, blue).
// Each row is read as four pixels inside the world; those that the footprint
// misses weigh 0 (8 and 16 bits) or add +0 (float). At 8 and 16 bits every
// product and sum but the rows' weighted sums is an integer below 2^53, exact
// in any order; those and all float sums round as in the portable code, a
// product and then a sum, pixels from the left and rows from the top, so the
// bits agree. Only the 8-bit code, all exact, has FMA in its target: no other
// product and sum can be fused.
#define VELKO_VECTOR_TARGET [[gnu::target("avx2"), gnu::always_inline]] inline

// The next pixel's footprint is mostly this one's moved by a pixel or less, so
// the window's rows just above and below are asked for ahead of that call. In
// integer arithmetic: the rows may lie outside the world, which a prefetch
// never reads.
template <class Pixel>
VELKO_VECTOR_TARGET void PrefetchRowsAround(const WorldStorage& storage, int64_t windowX, int64_t firstRow,
                                            int64_t rowCount) {
  const auto rowBytes = static_cast<uintptr_t>(storage.rowBytes);
  const uintptr_t window = reinterpret_cast<uintptr_t>(storage.data) + static_cast<uintptr_t>(windowX) * sizeof(Pixel) +
                           static_cast<uintptr_t>(firstRow) * rowBytes;
  _mm_prefetch(reinterpret_cast<const char*>(window - rowBytes), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(window + static_cast<uintptr_t>(rowCount) * rowBytes), _MM_HINT_T0);
}

// Each of the four pixels from start: its overlap with [from, to) in 1/65536
// of a pixel, 0 outside. All values are integers below 2^48, exact as doubles.
// The kernels take the edges as doubles too, so that they come in registers.
VELKO_VECTOR_TARGET __m256d WindowCoverage(double from, double to, int64_t start) {
  const __m256d pixelFrom = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(start * FixedOne)),
                                          _mm256_setr_pd(0.0, FixedOne, 2.0 * FixedOne, 3.0 * FixedOne));
  const __m256d pixelTo = _mm256_add_pd(pixelFrom, _mm256_set1_pd(FixedOne));
  const __m256d overlap =
      _mm256_sub_pd(_mm256_min_pd(_mm256_set1_pd(to), pixelTo), _mm256_max_pd(_mm256_set1_pd(from), pixelFrom));
  return _mm256_max_pd(overlap, _mm256_setzero_pd());
}

VELKO_VECTOR_TARGET __m256d Lane(__m256d values, int lane) {
  switch (lane) {
    case 0:
      return _mm256_permute4x64_pd(values, 0x00);
    case 1:
      return _mm256_permute4x64_pd(values, 0x55);
    case 2:
      return _mm256_permute4x64_pd(values, 0xaa);
    default:
      return _mm256_permute4x64_pd(values, 0xff);
  }
}

// Each lane of values broadcast to a register of its own.
struct FourLanes {
  __m256d lane[4];
};
VELKO_VECTOR_TARGET FourLanes EachLane(__m256d values) {
  return FourLanes{{Lane(values, 0), Lane(values, 1), Lane(values, 2), Lane(values, 3)}};
}

// WriteWeighted on the sums in a register: both divisions in one instruction,
// the four channels rounded, clamped and converted together. Each lane rounds
// exactly as the scalar code does.
template <class Pixel>
VELKO_VECTOR_TARGET void WriteWeightedLanes(__m256d sums, double area, Pixel* destination) {
  const __m128d alphaAndRed = _mm256_castpd256_pd128(sums);
  __m128d divisors;
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    divisors = _mm_unpacklo_pd(_mm_set_sd(area), alphaAndRed);
  } else {
    // Integer alpha sums are never negative, and where they are 0 so are the
    // colour sums: any finite factor gives colour 0 there.
    divisors =
        _mm_unpacklo_pd(_mm_set_sd(area), _mm_max_pd(alphaAndRed, _mm_set1_pd(std::numeric_limits<double>::min())));
  }
  // alpha / area and 1 / alpha.
  __m128d quotients = _mm_div_pd(_mm_unpacklo_pd(alphaAndRed, _mm_set1_pd(1.0)), divisors);
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // No alpha, no colour: the factor is 0 there.
    const __m128d noAlpha = _mm_cmpeq_pd(_mm_unpacklo_pd(alphaAndRed, alphaAndRed), _mm_setzero_pd());
    quotients = _mm_andnot_pd(_mm_and_pd(noAlpha, _mm_castsi128_pd(_mm_set_epi64x(-1, 0))), quotients);
  }
  const __m256d perAlpha = _mm256_broadcastsd_pd(_mm_unpackhi_pd(quotients, quotients));
  __m256d values = _mm256_blend_pd(_mm256_mul_pd(sums, perAlpha), _mm256_castpd128_pd256(quotients), 0x1);
  // Inlined into FMA code too: the products must round before the sums below.
  __asm__("" : "+x"(values));
  if constexpr (std::is_same_v<Pixel, PixelFloat>) {
    // Beyond the float range becomes an infinity, as in ToChannel.
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<float>::max());
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d clamped = _mm256_blendv_pd(values, infinity, _mm256_cmp_pd(values, largest, _CMP_GT_OQ));
    clamped = _mm256_blendv_pd(clamped, _mm256_sub_pd(_mm256_setzero_pd(), infinity),
                               _mm256_cmp_pd(clamped, _mm256_sub_pd(_mm256_setzero_pd(), largest), _CMP_LT_OQ));
    _mm_storeu_ps(&destination->alpha, _mm256_cvtpd_ps(clamped));
  } else {
    // min(max(value + 0.5, 0), white): max gives 0 for NaN, as ToChannel does.
    const __m256d rounded =
        _mm256_min_pd(_mm256_set1_pd(DepthTraits<Pixel>::white),
                      _mm256_max_pd(_mm256_add_pd(values, _mm256_set1_pd(0.5)), _mm256_setzero_pd()));
    const __m128i channels = _mm256_cvttpd_epi32(rounded);
    if constexpr (std::is_same_v<Pixel, Pixel8>) {
      const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(channels, channels), channels));
      std::memcpy(destination, &bytes, sizeof *destination);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), _mm_packus_epi32(channels, channels));
    }
  }
}

// A pixel's channels as doubles, alpha, red, green, blue.
VELKO_VECTOR_TARGET __m256d ChannelsOf(const Pixel16& pixel) {
  return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pixel))));
}
VELKO_VECTOR_TARGET __m256d ChannelsOf(const PixelFloat& pixel) { return _mm256_cvtps_pd(_mm_loadu_ps(&pixel.alpha)); }

// alpha * coverage times (1, red, green, blue): the pixel's weighted sums.
VELKO_VECTOR_TARGET __m256d WeightedChannels(__m256d channels, __m256d coverage) {
  const __m256d weight = _mm256_mul_pd(_mm256_permute4x64_pd(channels, 0x00), coverage);
  return _mm256_mul_pd(weight, _mm256_blend_pd(channels, _mm256_set1_pd(1.0), 0x1));
}

// 8 bits: a row's four pixels premultiplied at once in 16-bit integers (alpha
// times each colour is at most 255 * 255), then weighted in doubles. Every sum
// is exact, so products and sums may fuse.
[[gnu::target("avx2,fma")]] void WriteFootprint8(const WorldStorage& storage, double left, double right, double top,
                                                 double bottom, int64_t windowX, int64_t firstRow, int64_t rowCount,
                                                 double area, Pixel8* destination) {
  PrefetchRowsAround<Pixel8>(storage, windowX, firstRow, rowCount);
  const __m256d columnCoverage = WindowCoverage(left, right, windowX);
  const __m256d rowCoverage = WindowCoverage(top, bottom, firstRow);
  const FourLanes columns = EachLane(columnCoverage);
  // Per 128-bit half (two pixels of 16-bit channels): each pixel's alpha into its four channels.
  const __m256i alphaOfPixel =
      _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  __m256d weighted = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int row = 0; row < DirectPixelsMax; ++row) {
    if (row == rowCount) break;
    const Pixel8* pixels =
        PixelAddress<Pixel8>(storage, static_cast<int32_t>(windowX), static_cast<int32_t>(firstRow + row));
    // Pixels 0 and 1 in the low half, 2 and 3 in the high half.
    const __m256i channels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)));
    const __m256i premultiplied =
        _mm256_mullo_epi16(_mm256_shuffle_epi8(channels, alphaOfPixel), _mm256_blend_epi16(channels, ones, 0x11));
    const __m256i evenPixels = _mm256_unpacklo_epi16(premultiplied, zero);  // pixel 0 low, pixel 2 high
    const __m256i oddPixels = _mm256_unpackhi_epi16(premultiplied, zero);   // pixel 1 low, pixel 3 high
    const __m256d leftPair =
        _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(oddPixels)), columns.lane[1],
                        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(evenPixels)), columns.lane[0]));
    const __m256d rightPair =
        _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(oddPixels, 1)), columns.lane[3],
                        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(evenPixels, 1)), columns.lane[2]));
    weighted = _mm256_fmadd_pd(_mm256_add_pd(leftPair, rightPair), Lane(rowCoverage, row), weighted);
  }
  WriteWeightedLanes(weighted, area, destination);
}

// 16 bits: the row sums are exact integers in doubles; each row's weighted sum
// is rounded into the total in row order.
[[gnu::target("avx2")]] void WriteFootprint16(const WorldStorage& storage, double left, double right, double top,
                                              double bottom, int64_t windowX, int64_t firstRow, int64_t rowCount,
                                              double area, Pixel16* destination) {
  PrefetchRowsAround<Pixel16>(storage, windowX, firstRow, rowCount);
  const __m256d columnCoverage = WindowCoverage(left, right, windowX);
  const __m256d rowCoverage = WindowCoverage(top, bottom, firstRow);
  const FourLanes columns = EachLane(columnCoverage);
  __m256d weighted = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int row = 0; row < DirectPixelsMax; ++row) {
    if (row == rowCount) break;
    const Pixel16* pixels =
        PixelAddress<Pixel16>(storage, static_cast<int32_t>(windowX), static_cast<int32_t>(firstRow + row));
    // Exact, so summed as a tree for a shorter chain.
    const __m256d across = _mm256_add_pd(_mm256_add_pd(WeightedChannels(ChannelsOf(pixels[0]), columns.lane[0]),
                                                       WeightedChannels(ChannelsOf(pixels[1]), columns.lane[1])),
                                         _mm256_add_pd(WeightedChannels(ChannelsOf(pixels[2]), columns.lane[2]),
                                                       WeightedChannels(ChannelsOf(pixels[3]), columns.lane[3])));
    weighted = _mm256_add_pd(weighted, _mm256_mul_pd(across, Lane(rowCoverage, row)));
  }
  WriteWeightedLanes(weighted, area, destination);
}

// Float: every product and sum rounds, so each row's pixels are summed from the
// left and the rows from the top, each sum starting from 0, as in the portable
// code. Pixels of the four read that the footprint misses add +0 instead of
// their weighted channels (0 times an infinity would be NaN): a sum that starts
// from +0 is never -0, so adding +0 leaves it as it is.
[[gnu::target("avx2")]] void WriteFootprintFloat(const WorldStorage& storage, double left, double right, double top,
                                                 double bottom, int64_t windowX, int64_t firstRow, int64_t rowCount,
                                                 double area, PixelFloat* destination) {
  PrefetchRowsAround<PixelFloat>(storage, windowX, firstRow, rowCount);
  const __m256d columnCoverage = WindowCoverage(left, right, windowX);
  const __m256d rowCoverage = WindowCoverage(top, bottom, firstRow);
  // Every pixel of the footprint covers at least 1/65536 of a pixel.
  const __m256d covered = _mm256_cmp_pd(columnCoverage, _mm256_setzero_pd(), _CMP_GT_OQ);
  const FourLanes columns = EachLane(columnCoverage);
  const FourLanes inFootprint = EachLane(covered);
  __m256d weighted = _mm256_setzero_pd();
#pragma GCC unroll 4
  for (int row = 0; row < DirectPixelsMax; ++row) {
    if (row == rowCount) break;
    const PixelFloat* pixels =
        PixelAddress<PixelFloat>(storage, static_cast<int32_t>(windowX), static_cast<int32_t>(firstRow + row));
    __m256d across = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (int i = 0; i < DirectPixelsMax; ++i) {
      across =
          _mm256_add_pd(across, _mm256_and_pd(WeightedChannels(ChannelsOf(pixels[i]), columns.lane[i]), inFootprint.lane[i]));
    }
    weighted = _mm256_add_pd(weighted, _mm256_mul_pd(across, Lane(rowCoverage, row)));
  }
  WriteWeightedLanes(weighted, area, destination);
}

bool ProcessorRunsVectorCode() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}
#endif

[[gnu::always_inline]] inline bool VectorCodeRuns() {
#if VELKO_VECTOR_SAMPLING
  static const bool runs = ProcessorRunsVectorCode();
  return runs;
#else
  return false;
#endif
}

// The small footprint's sums and the result, by the vector code; false where it
// does not run or the world is too small for its window, which leaves the rest
// to the portable code.
template <class Pixel>
[[gnu::always_inline]] inline bool WriteSmallFootprintVector(const WorldStorage& storage, const EffectWorld& world,
                                                             const FootprintEdges& edges, int64_t firstColumn,
                                                             int64_t firstRow, int64_t rowCount, double area,
                                                             Pixel* destination) {
#if VELKO_VECTOR_SAMPLING
  if (!VectorCodeRuns()) return false;
  if (world.width < DirectPixelsMax) return false;
  // Four pixels of each row are read: from the footprint's first, or as far
  // right as the world allows. They always hold the footprint's.
  const int64_t windowX = std::min(firstColumn, int64_t{world.width} - DirectPixelsMax);
  const auto left = static_cast<double>(edges.left), right = static_cast<double>(edges.right);
  const auto top = static_cast<double>(edges.top), bottom = static_cast<double>(edges.bottom);
  if constexpr (std::is_same_v<Pixel, Pixel8>) {
    WriteFootprint8(storage, left, right, top, bottom, windowX, firstRow, rowCount, area, destination);
  } else if constexpr (std::is_same_v<Pixel, Pixel16>) {
    WriteFootprint16(storage, left, right, top, bottom, windowX, firstRow, rowCount, area, destination);
  } else {
    WriteFootprintFloat(storage, left, right, top, bottom, windowX, firstRow, rowCount, area, destination);
  }
  return true;
#else
  (void)storage, (void)world, (void)edges, (void)firstColumn, (void)firstRow, (void)rowCount, (void)area,
      (void)destination;
  return false;
#endif
}

}  // namespace

bool VectorSamplingRuns() { return VectorCodeRuns(); }

namespace {

// The sums that the vector code does not do, and the result: out of line, so
// that the small footprints' path keeps a small frame.
template <class Pixel>
[[gnu::noinline]] int32_t SampleByPortableCode(SourceTables& tables, const FootprintEdges& edges, bool small,
                                               double area, Pixel* destination) {
  const Span columns = SpanOf(edges.left, edges.right);
  const Span rows = SpanOf(edges.top, edges.bottom);
  ChannelSums<double> weighted{0.0, 0.0, 0.0, 0.0};
  if (small) {
    static_assert(DirectPixelsMax == 4);
    switch (columns.points[columns.runs] - columns.points[0]) {
      case 1:
        weighted =
            DirectSums<Pixel, 1>(tables.storage, edges.left, edges.right, columns, edges.top, edges.bottom, rows);
        break;
      case 2:
        weighted =
            DirectSums<Pixel, 2>(tables.storage, edges.left, edges.right, columns, edges.top, edges.bottom, rows);
        break;
      case 3:
        weighted =
            DirectSums<Pixel, 3>(tables.storage, edges.left, edges.right, columns, edges.top, edges.bottom, rows);
        break;
      default:
        weighted =
            DirectSums<Pixel, 4>(tables.storage, edges.left, edges.right, columns, edges.top, edges.bottom, rows);
        break;
    }
  } else {
    const bool fitsLattice = rows.points[rows.runs] - rows.points[0] / BandRows * BandRows <= 2 * BandRows &&
                             columns.points[columns.runs] - columns.points[0] <= LatticeMaxColumns<Pixel>;
    const bool summed = fitsLattice ? LatticeSums<Pixel>(tables, columns, rows, weighted)
                                    : BoxByBoxSums<Pixel>(tables, columns, rows, weighted);
    if (!summed) return ErrOutOfMemory;
  }
  WriteWeighted(weighted, area, destination);
  return ErrNone;
}

}  // namespace

template <class Pixel, bool vector>
int32_t AreaSampleWith(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  if (params == nullptr || destination == nullptr || params->source == nullptr) return ErrBadHostCall;
  const EffectWorld& world = *params->source;
  SourceTables* tables = nullptr;
  if (const int32_t code = cache.TablesFor(world, &tables); code != ErrNone) return code;
  if (tables->storage.pixelFormat != PixelFormatOf<Pixel>) return ErrBadHostCall;

  const int64_t xRadius = RadiusOf(params->xRadius);
  const int64_t yRadius = RadiusOf(params->yRadius);
  // Fixed pixel-edge coordinates, exact in 64 bits: pixel i covers [i, i + 1) << 16.
  const int64_t left = int64_t{x} + FixedOne / 2 - xRadius;
  const int64_t right = int64_t{x} + FixedOne / 2 + xRadius;
  const int64_t top = int64_t{y} + FixedOne / 2 - yRadius;
  const int64_t bottom = int64_t{y} + FixedOne / 2 + yRadius;
  const int64_t clampedLeft = std::max<int64_t>(left, 0);
  const int64_t clampedRight = std::min(right, int64_t{world.width} << 16);
  const int64_t clampedTop = std::max<int64_t>(top, 0);
  const int64_t clampedBottom = std::min(bottom, int64_t{world.height} << 16);
  if (clampedRight <= clampedLeft || clampedBottom <= clampedTop) {
    *destination = Pixel{};
    return ErrNone;
  }

  const int64_t firstColumn = clampedLeft >> 16;
  const int64_t columnCount = ((clampedRight - 1) >> 16) - firstColumn + 1;
  const int64_t firstRow = clampedTop >> 16;
  const int64_t rowCount = ((clampedBottom - 1) >> 16) - firstRow + 1;
  const bool insideWorld = left == clampedLeft && right == clampedRight && top == clampedTop && bottom == clampedBottom;
  if (columnCount == 1 && rowCount == 1 && insideWorld) {
    // The whole footprint lies in one pixel: its average is that pixel, exactly.
    *destination = AloneWeighted(
        *PixelAddress<Pixel>(tables->storage, static_cast<int32_t>(firstColumn), static_cast<int32_t>(firstRow)));
    return ErrNone;
  }

  const double area = static_cast<double>(2 * xRadius) * static_cast<double>(2 * yRadius);
  const bool small = columnCount <= DirectPixelsMax && rowCount <= DirectPixelsMax;
  if (vector && small &&
      WriteSmallFootprintVector(tables->storage, world,
                                FootprintEdges{clampedLeft, clampedRight, clampedTop, clampedBottom}, firstColumn,
                                firstRow, rowCount, area, destination)) {
    return ErrNone;
  }
  return SampleByPortableCode(*tables, FootprintEdges{clampedLeft, clampedRight, clampedTop, clampedBottom}, small,
                              area, destination);
}

template <class Pixel>
int32_t AreaSample(AreaSampleCache& cache, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  return AreaSampleWith<Pixel, true>(cache, x, y, params, destination);
}

template <class Pixel>
int32_t PointSample(Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  const std::optional<WorldStorage> storage = SampledStorage<Pixel>(params, destination);
  if (!storage) return ErrBadHostCall;
  const EffectWorld& world = *params->source;
  // Pixel centres at whole Fixed values: the arithmetic shift floors, the low bits are the fraction.
  const int64_t left = x >> 16;
  const int64_t up = y >> 16;
  const double across = static_cast<double>(x & 0xffff) / FixedOne;
  const double down = static_cast<double>(y & 0xffff) / FixedOne;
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
template int32_t AreaSampleWith<Pixel8, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
template int32_t AreaSampleWith<Pixel8, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel8*);
template int32_t AreaSampleWith<Pixel16, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
template int32_t AreaSampleWith<Pixel16, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, Pixel16*);
template int32_t AreaSampleWith<PixelFloat, false>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, PixelFloat*);
template int32_t AreaSampleWith<PixelFloat, true>(AreaSampleCache&, Fixed, Fixed, const SampleParams*, PixelFloat*);
template int32_t PointSample<Pixel8>(Fixed, Fixed, const SampleParams*, Pixel8*);
template int32_t PointSample<Pixel16>(Fixed, Fixed, const SampleParams*, Pixel16*);
template int32_t PointSample<PixelFloat>(Fixed, Fixed, const SampleParams*, PixelFloat*);

}  // namespace velko::sim
