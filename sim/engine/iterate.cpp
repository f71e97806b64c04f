/*
 * Calls a pixel function on each pixel of a rectangle, reading one world and writing another at
 * the same coordinates, with the rows shared out over a thread pool. IterateHostCall checks the
 * row count and passes on to IterateWorld, which validates everything before the first pixel and
 * fills one IterationRun. The workers then claim chunks of rows from its atomic counter until none
 * are left. If pixels fail, the code returned is that of the first failure in reading order,
 * whichever thread met it.
 */
#include "sim/engine/iterate.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "host/codes.h"
#include "sim/engine/world.h"

namespace velko::sim {
namespace {

// Compares only the outer sides, so the caller must first have refused rectangles with right <
// left or bottom < top.
bool AreaInside(const HostRect& area, const EffectWorld& world) {
  return area.left >= 0 && area.top >= 0 && area.right <= world.width && area.bottom <= world.height;
}

// Chunks of rows: at most an eighth of a thread's share of the area, so that
// a thread slowed by other work on the machine holds up little, and towards
// the end half a thread's share of the rows still to go, down to a single
// row, so that the threads finish together however uneven the rows are (a
// swirl's centre costs more than its surroundings).
constexpr int64_t ChunksPerThread = 8;
constexpr int64_t ChunksPerThreadOfTheRest = 2;

// Shared by all workers of one call. Once they start, only nextRow and the failure fields change.
template <class Pixel>
struct IterationRun {
  WorldStorage source{};
  WorldStorage destination{};
  HostRect area{};
  void* context = nullptr;
  PixelFunctionOf<Pixel> pixelFunction = nullptr;
  int64_t largestChunk = 1;  // rows
  int64_t restDivisor = 1;   // threads * ChunksPerThreadOfTheRest
  std::atomic<int64_t> nextRow{0};
  // Row of the earliest failure so far; rows below it are not started.
  std::atomic<int32_t> failedRow{std::numeric_limits<int32_t>::max()};
  std::mutex failureMutex;
  int32_t failedX = 0;
  int32_t failureCode = ErrNone;

  // Keeps the earliest failure by row, then column. The mutex ties failedX and failureCode to
  // failedRow. Any real row is below the initial maximum, so the first failure is taken.
  void RecordFailure(int32_t x, int32_t y, int32_t code) {
    std::lock_guard lock(failureMutex);
    const int32_t row = failedRow.load(std::memory_order_relaxed);
    if (y < row || (y == row && x < failedX)) {
      failedX = x;
      failureCode = code;
      failedRow.store(y, std::memory_order_relaxed);
    }
  }

  // Claims the next chunk of rows, [first, last); false once none are left.
  bool ClaimChunk(int32_t& first, int32_t& last) {
    int64_t start = nextRow.load(std::memory_order_relaxed);
    for (;;) {
      if (start >= area.bottom) return false;
      // With 1080 rows and 8 threads, largestChunk is 16 and restDivisor 16: 100 rows left give a
      // chunk of 6, fewer than 32 give single rows. A chunk never passes area.bottom, since at
      // least one row is left here.
      const int64_t rows = std::clamp<int64_t>((area.bottom - start) / restDivisor, 1, largestChunk);
      // A failed exchange reloads start, so the chunk is sized afresh from the rows then left.
      if (nextRow.compare_exchange_weak(start, start + rows, std::memory_order_relaxed)) {
        first = static_cast<int32_t>(start);
        last = static_cast<int32_t>(start + rows);
        return true;
      }
    }
  }

  void Work() {
    int32_t first = 0;
    int32_t last = 0;
    while (ClaimChunk(first, last)) {
      for (int32_t y = first; y < last; ++y) {
        // Rows above the failure still run, as one of them may fail earlier. A stale value is only
        // ever too high, which costs extra work but not the result.
        if (y > failedRow.load(std::memory_order_relaxed)) return;
        Pixel* in = PixelAddress<Pixel>(source, 0, y);
        Pixel* out = PixelAddress<Pixel>(destination, 0, y);
        for (int32_t x = area.left; x < area.right; ++x) {
          const int32_t code = pixelFunction(context, x, y, in + x, out + x);
          if (code != ErrNone) {
            RecordFailure(x, y, code);
            // Pixels further right cannot be an earlier failure.
            break;
          }
        }
      }
    }
  }
};

}  // namespace

template <class Pixel>
int32_t IterateWorld(ThreadPool& pool, const EffectWorld* source, const HostRect* area, void* context,
                     PixelFunctionOf<Pixel> pixelFunction, EffectWorld* destination) {
  if (source == nullptr || area == nullptr || pixelFunction == nullptr || destination == nullptr) {
    return ErrBadHostCall;
  }
  const std::optional<WorldStorage> from = CheckedStorageOf(*source);
  const std::optional<WorldStorage> to = CheckedStorageOf(*destination);
  if (!from || !to || from->pixelFormat != PixelFormatOf<Pixel> || to->pixelFormat != PixelFormatOf<Pixel>) {
    return ErrBadHostCall;
  }
  const HostRect rect = *area;
  if (rect.right < rect.left || rect.bottom < rect.top || !AreaInside(rect, *source) ||
      !AreaInside(rect, *destination)) {
    return ErrBadHostCall;
  }
  // Comes after the checks, so an empty area outside either world is still an error.
  if (rect.right == rect.left || rect.bottom == rect.top) return ErrNone;

  const auto threads = static_cast<int32_t>(std::min<unsigned>(pool.threadCount(), 1u << 16));
  IterationRun<Pixel> run;
  run.source = *from;
  run.destination = *to;
  run.area = rect;
  run.context = context;
  run.pixelFunction = pixelFunction;
  // At least 1, as the clamp in ClaimChunk needs: 20 rows over 8 threads would give 0.
  run.largestChunk = std::max<int64_t>(1, (int64_t{rect.bottom} - rect.top) / (threads * ChunksPerThread));
  run.restDivisor = int64_t{threads} * ChunksPerThreadOfTheRest;
  run.nextRow.store(rect.top, std::memory_order_relaxed);
  auto work = [&run](unsigned) { run.Work(); };
  // run lives on this stack frame and failureCode is read without the mutex, so this relies on
  // RunEach returning only after all workers finish.
  pool.RunEach(work);
  return run.failureCode;
}

template <class Pixel>
int32_t IterateHostCall(ThreadPool& pool, int32_t start, int32_t rowCount, const EffectWorld* source,
                        const HostRect* area, void* context, PixelFunctionOf<Pixel> pixelFunction,
                        EffectWorld* destination) {
  // The subtraction is done in 64 bits so that extreme edges cannot overflow.
  if (area == nullptr || start < 0 || static_cast<int64_t>(rowCount) != int64_t{area->bottom} - area->top) {
    return ErrBadHostCall;
  }
  return IterateWorld<Pixel>(pool, source, area, context, pixelFunction, destination);
}

// The templates are defined in this source file, so another pixel type needs its own
// instantiations here to link.
template int32_t IterateWorld<Pixel8>(ThreadPool&, const EffectWorld*, const HostRect*, void*, PixelFunction8,
                                      EffectWorld*);
template int32_t IterateWorld<Pixel16>(ThreadPool&, const EffectWorld*, const HostRect*, void*, PixelFunction16,
                                       EffectWorld*);
template int32_t IterateWorld<PixelFloat>(ThreadPool&, const EffectWorld*, const HostRect*, void*, PixelFunctionFloat,
                                          EffectWorld*);
template int32_t IterateHostCall<Pixel8>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*, void*,
                                         PixelFunction8, EffectWorld*);
template int32_t IterateHostCall<Pixel16>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*, void*,
                                          PixelFunction16, EffectWorld*);
template int32_t IterateHostCall<PixelFloat>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*, void*,
                                             PixelFunctionFloat, EffectWorld*);

}  // namespace velko::sim
