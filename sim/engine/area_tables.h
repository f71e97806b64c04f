// The summed-area tables behind the area samplers' larger footprints: one set
// per source world sampled in a render, built lazily a band of rows at a time,
// and the weighted sums over a footprint read from them.
//
// Table memory, for the bands of 64 rows that large footprints reach: 16 bytes
// a pixel at 8 bits (32-bit sums), 32 at 16 bits (64-bit sums) and in float
// (double sums).
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>

#include "host/records.h"
#include "sim/engine/footprint_weights.h"
#include "sim/engine/pixel_depth.h"
#include "sim/engine/world.h"

namespace velko::sim {

// Sums of one channel set: alpha, and alpha times each colour.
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
};
template <>
struct DepthTraits<Pixel16> {
  using Sum = uint64_t;
  static constexpr int64_t maxBlockColumns = int64_t{1} << 24;
};
template <>
struct DepthTraits<PixelFloat> {
  using Sum = double;
  static constexpr int64_t maxBlockColumns = std::numeric_limits<int32_t>::max();
};

// Rows per lazily built band: small enough that a band builds in well under a
// millisecond at 4K, large enough that every footprint the effect asks for (at
// most 35 rows) lies in one band or two neighbours, which the lattice reads at once.
inline constexpr int32_t BandRows = 64;

enum BandState : int { BandUnbuilt, BandBuilding, BandReady, BandFailed };

struct Band {
  std::atomic<int> state{BandUnbuilt};
  // ChannelSums<Sum>[(width + 1) * (rows + 1)], owned; from malloc, as plain
  // numbers that are written before they are read.
  void* entries = nullptr;
};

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

  ~SourceTables();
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

  // The tables of this world into *tables, made on first use (their bands are
  // built when first read): ErrNone; ErrBadHostCall when the world has no
  // checked storage (sim/world.h); ErrOutOfMemory when no more worlds fit
  // (MaxSources per render) or memory ran out. Every sample asks, so the
  // look-up is small enough to inline into the samplers.
  int32_t TablesFor(const EffectWorld& world, SourceTables** found) {
    // Lock-free look-up: the slots only fill up until the next Reset.
    for (auto& slot : slots_) {
      SourceTables* tables = slot.load(std::memory_order_acquire);
      if (tables == nullptr) break;
      if (tables->Describes(world)) {
        *found = tables;
        return 0;
      }
    }
    return AddTables(world, found);
  }

 private:
  std::array<std::atomic<SourceTables*>, MaxSources> slots_;
  // TablesFor when the world has no tables yet.
  int32_t AddTables(const EffectWorld& world, SourceTables** found);
  std::unique_ptr<SourceTables> ReusedTables(const EffectWorld& world, const WorldStorage& storage);

  std::array<std::unique_ptr<SourceTables>, MaxSources> owned_;
  std::array<std::unique_ptr<SourceTables>, MaxSources> spare_;  // the last render's, for their memory
  std::mutex insertMutex_;
};

// The premultiplied channels of the footprint weighted by the two partitions
// (footprint_weights.h), added into weighted: a lattice of table entries at
// the runs' boundaries where the rows lie in at most two bands, box by box
// otherwise. False when a band could not be built (memory ran out).
template <class Pixel>
bool WeightedTableSums(SourceTables& tables, const Partition& columns, const Partition& rows,
                       ChannelSums<double>& weighted);

extern template bool WeightedTableSums<Pixel8>(SourceTables&, const Partition&, const Partition&, ChannelSums<double>&);
extern template bool WeightedTableSums<Pixel16>(SourceTables&, const Partition&, const Partition&,
                                                ChannelSums<double>&);
extern template bool WeightedTableSums<PixelFloat>(SourceTables&, const Partition&, const Partition&,
                                                   ChannelSums<double>&);

// A source pixel as the sums the samplers add up: alpha and alpha times each
// colour, in the depth's sum type. Integer channels multiply exactly; so do
// float channels in double. A float pixel with a NaN or an infinity in any
// channel counts as transparent black, so that it reaches no farther than the
// footprints that cover it.
template <class Pixel, class Sum>
[[gnu::always_inline]] inline ChannelSums<Sum> PremultipliedOf(const Pixel& pixel) {
  const Sum alpha = static_cast<Sum>(pixel.alpha);
  if constexpr (std::is_floating_point_v<decltype(Pixel::alpha)>) {
    if (!(std::isfinite(pixel.alpha) && std::isfinite(pixel.red) && std::isfinite(pixel.green) &&
          std::isfinite(pixel.blue))) {
      return ChannelSums<Sum>{0, 0, 0, 0};
    }
  }
  return ChannelSums<Sum>{alpha, alpha * static_cast<Sum>(pixel.red), alpha * static_cast<Sum>(pixel.green),
                          alpha * static_cast<Sum>(pixel.blue)};
}

}  // namespace velko::sim
