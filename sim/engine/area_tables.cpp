#include "sim/engine/area_tables.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "host/codes.h"

namespace velko::sim {
namespace {

template <class Pixel>
using SumsOf = ChannelSums<typename DepthTraits<Pixel>::Sum>;

template <class Sum>
void Accumulate(ChannelSums<Sum>& total, const ChannelSums<Sum>& more) {
  total.alpha += more.alpha;
  total.red += more.red;
  total.green += more.green;
  total.blue += more.blue;
}

template <class Sum>
ChannelSums<Sum> Difference(const ChannelSums<Sum>& from, const ChannelSums<Sum>& taken) {
  return ChannelSums<Sum>{from.alpha - taken.alpha, from.red - taken.red, from.green - taken.green,
                          from.blue - taken.blue};
}

template <class Pixel>
void BuildBand(const SourceTables& tables, int32_t band, SumsOf<Pixel>* entries) {
  using Sum = typename DepthTraits<Pixel>::Sum;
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
      Accumulate(rowSum, PremultipliedOf<Pixel, Sum>(pixels[x]));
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

// Widest footprint, in pixels, that the two-band lattice below sums without
// overflow: 2 * 64 rows * 512 * 255 * 255 < 2^32, and 128 * 2^23 * 65535^2 < 2^64.
template <class Pixel>
inline constexpr int64_t LatticeMaxColumns = DepthTraits<Pixel>::maxBlockColumns / 2;

void AddWeighted(ChannelSums<double>& weighted, double weight, const ChannelSums<double>& sums) {
  weighted.alpha += weight * sums.alpha;
  weighted.red += weight * sums.red;
  weighted.green += weight * sums.green;
  weighted.blue += weight * sums.blue;
}

template <class Sum>
ChannelSums<double> AsDoubles(const ChannelSums<Sum>& sums) {
  return ChannelSums<double>{static_cast<double>(sums.alpha), static_cast<double>(sums.red),
                             static_cast<double>(sums.green), static_cast<double>(sums.blue)};
}

// A footprint whose rows lie in at most two neighbouring bands: the table
// entries at the runs' boundaries are read once, row of boundaries by row,
// with the second band's entries added to the first band's last row so that
// both read as one table.
template <class Pixel>
bool LatticeSums(SourceTables& tables, const Partition& columns, const Partition& rows, ChannelSums<double>& weighted) {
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
  // Per column run, the sums over the rows above the current boundary.
  Sums above[Partition::MaxPoints];
  Sums current[Partition::MaxPoints];
  for (int r = 0; r <= rows.runs; ++r) {
    const int64_t local = rows.points[r] - bandTop;
    auto entry = [&](int64_t column) {
      if (local <= BandRows) return upper[local * stride + column];
      Sums sums = upper[BandRows * stride + column];
      Accumulate(sums, lower[(local - BandRows) * stride + column]);
      return sums;
    };
    Sums left = entry(columns.points[0]);
    for (int c = 0; c < columns.runs; ++c) {
      const Sums right = entry(columns.points[c + 1]);
      current[c] = Difference(right, left);
      left = right;
    }
    if (r > 0) {
      ChannelSums<double> across{0.0, 0.0, 0.0, 0.0};
      for (int c = 0; c < columns.runs; ++c) {
        // Differences in the sum type first: modular differences are exact.
        AddWeighted(across, columns.weights[c], AsDoubles(Difference(current[c], above[c])));
      }
      AddWeighted(weighted, rows.weights[r - 1], across);
    }
    std::copy(current, current + columns.runs, above);
  }
  return true;
}

// Any footprint, one box of runs at a time: for footprints taller than two bands
// or wider than the lattice takes.
template <class Pixel>
bool BoxByBoxSums(SourceTables& tables, const Partition& columns, const Partition& rows,
                  ChannelSums<double>& weighted) {
  for (int r = 0; r < rows.runs; ++r) {
    ChannelSums<double> across{0.0, 0.0, 0.0, 0.0};
    for (int c = 0; c < columns.runs; ++c) {
      const std::optional<ChannelSums<double>> box =
          BoxSum<Pixel>(tables, columns.points[c], columns.points[c + 1], rows.points[r], rows.points[r + 1]);
      if (!box) return false;
      AddWeighted(across, columns.weights[c], *box);
    }
    AddWeighted(weighted, rows.weights[r], across);
  }
  return true;
}

}  // namespace

template <class Pixel>
bool WeightedTableSums(SourceTables& tables, const Partition& columns, const Partition& rows,
                       ChannelSums<double>& weighted) {
  if (columns.runs == 0 || rows.runs == 0) return true;
  const bool fitsLattice = rows.points[rows.runs] - rows.points[0] / BandRows * BandRows <= 2 * BandRows &&
                           columns.points[columns.runs] - columns.points[0] <= LatticeMaxColumns<Pixel>;
  return fitsLattice ? LatticeSums<Pixel>(tables, columns, rows, weighted)
                     : BoxByBoxSums<Pixel>(tables, columns, rows, weighted);
}

template bool WeightedTableSums<Pixel8>(SourceTables&, const Partition&, const Partition&, ChannelSums<double>&);
template bool WeightedTableSums<Pixel16>(SourceTables&, const Partition&, const Partition&, ChannelSums<double>&);
template bool WeightedTableSums<PixelFloat>(SourceTables&, const Partition&, const Partition&, ChannelSums<double>&);

SourceTables::~SourceTables() {
  for (int32_t b = 0; b < bandCount; ++b) std::free(bands[static_cast<size_t>(b)].entries);
}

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

}  // namespace velko::sim
