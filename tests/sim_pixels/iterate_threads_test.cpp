/*
 * Runs pixel functions over areas of a world on pools of different sizes and checks that the
 * thread count changes neither the pixels visited, nor the output, nor the error returned. The
 * pixel functions may run on several threads at once, so whatever they change through the context
 * is atomic, while Scramble writes only its own output pixel. The last tests check the pool
 * itself: how it hands out workers, what a nested run does and how its default size is chosen.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/codes.h"
#include "sim/engine/iterate.h"
#include "sim/engine/thread_pool.h"
#include "sim/engine/world.h"
#include "tests/sim_pixels/pixel_fixtures.h"

namespace velko::sim {
namespace {

struct Visits {
  const World* source;
  const World* destination;
  std::vector<std::atomic<int>> counts;
  std::atomic<int> wrongPointers{0};
};

template <class Pixel>
int32_t RecordVisit(void* context, int32_t x, int32_t y, Pixel* in, Pixel* out) {
  auto& visits = *static_cast<Visits*>(context);
  // Compares addresses rather than pixel values, so a pointer to the wrong pixel is noticed even
  // where the contents are equal.
  if (in != &visits.source->at<Pixel>(x, y) || out != &visits.destination->at<Pixel>(x, y)) ++visits.wrongPointers;
  // Counters lie row by row without gaps: in a world 13 wide, pixel (2, 5) has index 5 * 13 + 2 =
  // 67.
  ++visits.counts[static_cast<size_t>(y * visits.source->width() + x)];
  return ErrNone;
}

template <class Pixel>
class IterateThreads : public ::testing::Test {};
using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(IterateThreads, PixelTypes);

TYPED_TEST(IterateThreads, VisitsEveryPixelOfTheAreaOnceWithItsOwnPointers) {
  const PixelDepth depth = testing::DepthOf<TypeParam>::depth;
  constexpr int32_t width = 13, height = 301;
  World source(width, height, depth, 8);
  World destination(width, height, depth);
  // The chunks shrink with the rows still to go: areas of fewer rows than
  // threads, of one row, and of odd heights that no chunk size divides.
  const HostRect areas[] = {
      {0, 0, width, height}, {2, 5, 11, 39}, {4, 40, 5, 41}, {0, 297, width, 300}, {1, 2, 12, 299}};
  for (unsigned threads : {1u, 2u, 3u, 8u, 15u}) {
    ThreadPool pool(threads);
    for (const HostRect& area : areas) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, area " << area.left << " " << area.top << " "
                                        << area.right << " " << area.bottom);
      Visits visits{&source, &destination, std::vector<std::atomic<int>>(width * height), {}};
      ASSERT_EQ(
          IterateWorld<TypeParam>(pool, source.record(), &area, &visits, RecordVisit<TypeParam>, destination.record()),
          ErrNone);
      EXPECT_EQ(visits.wrongPointers.load(), 0);
      // Scans the whole world, not just the area, so that a visit outside the area is caught as
      // well as a missed or repeated one inside it.
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
          const bool inside = x >= area.left && x < area.right && y >= area.top && y < area.bottom;
          ASSERT_EQ(visits.counts[static_cast<size_t>(y * width + x)].load(), inside ? 1 : 0) << x << ", " << y;
        }
      }
    }
  }
}

struct Failures {
  std::atomic<int> calls{0};
};

// Fails at (5, 30) with code 31 and at (2, 60) with code 62.
int32_t FailTwice(void* context, int32_t x, int32_t y, Pixel8*, Pixel8*) {
  // Counted before the failure checks, so the failing call is included in the total.
  ++static_cast<Failures*>(context)->calls;
  if (x == 5 && y == 30) return 31;
  if (x == 2 && y == 60) return 62;
  return ErrNone;
}

// Another thread may reach (2, 60) before (5, 30) is visited, but the result must still be 31, the
// code of the earlier row. The later failure has the smaller x, so ordering by column would give
// 62.
TEST(IterateThreadsStop, ReturnsTheFirstFailureInRowOrderAndStopsEarly) {
  World source(10, 200, PixelDepth::Eight);
  World destination(10, 200, PixelDepth::Eight);
  const HostRect area{0, 0, 10, 200};
  for (unsigned threads : {1u, 2u, 7u, 16u}) {
    ThreadPool pool(threads);
    Failures failures;
    EXPECT_EQ(IterateWorld<Pixel8>(pool, source.record(), &area, &failures, FailTwice, destination.record()), 31)
        << threads << " threads";
    // How far other threads got before the failure is up to the scheduler.
    if (threads == 1) {
      // Rows 0 to 29 give 300 calls, and row 30 adds x = 0 to 5, the last of which fails.
      EXPECT_EQ(failures.calls.load(), 30 * 10 + 6);
    }
  }
}

// The output depends only on the pixel and its position.
template <class Pixel>
int32_t Scramble(void*, int32_t x, int32_t y, Pixel* in, Pixel* out) {
  using Channel = decltype(Pixel::alpha);
  *out = Pixel{in->blue, in->alpha, static_cast<Channel>(x % 7), static_cast<Channel>(y % 5)};
  return ErrNone;
}

TYPED_TEST(IterateThreads, OneAndManyThreadsGiveIdenticalPixels) {
  const World source = testing::NoiseWorld<TypeParam>(37, 301);
  // Covers 299 rows, which none of 2, 5 and 15 divides, and leaves a border on every side that the
  // runs must not write to.
  const HostRect area{3, 1, 35, 300};
  World single(37, 301, testing::DepthOf<TypeParam>::depth);
  ThreadPool one(1);
  ASSERT_EQ(IterateWorld<TypeParam>(one, source.record(), &area, nullptr, Scramble<TypeParam>, single.record()),
            ErrNone);
  for (unsigned threads : {2u, 5u, 15u}) {
    World many(37, 301, testing::DepthOf<TypeParam>::depth);
    ThreadPool pool(threads);
    ASSERT_EQ(IterateWorld<TypeParam>(pool, source.record(), &area, nullptr, Scramble<TypeParam>, many.record()),
              ErrNone);
    EXPECT_TRUE(SamePixels(single, many)) << threads << " threads";
  }
}

TEST(ThreadPool, RunsEveryWorkerOnceAndNestedRunsInline) {
  ThreadPool pool(6);
  std::vector<std::atomic<int>> runs(6);
  std::atomic<int> nested{0};
  auto job = [&](unsigned worker) {
    ++runs[worker];
    // Adding 1 makes worker 0 visible in the sum. Six workers in three rounds give 18; had each
    // nested run used all six workers, it would have added 21 instead of 1. Running inline also
    // spares a worker from waiting for others that are busy with the outer job.
    auto inner = [&](unsigned innerWorker) { nested += static_cast<int>(innerWorker) + 1; };
    pool.RunEach(inner);
  };
  for (int round = 0; round < 3; ++round) pool.RunEach(job);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 3);
  EXPECT_EQ(nested.load(), 18);  // each nested Run is worker 0 alone
}

#if defined(__linux__)
// A container or taskset may allow fewer cores than the machine has: the pool
// is sized by the cores the caller may run on, not by the machine's.
TEST(ThreadPoolSize, CountsTheCoresTheCallerMayRunOn) {
  unsigned counted = 0;
  // The affinity calls with id 0 act on the calling thread, so the restriction stays with this
  // short-lived thread and the test's own thread keeps its cores.
  std::thread pinned([&counted] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Core 0 may itself be outside the allowed set, so the first allowed core is looked up.
    size_t first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    counted = ThreadPool::DefaultThreadCount();
  });
  // The join must come before the read of counted, which the other thread writes. If an assertion
  // ends that thread early, counted stays 0 and the check below fails too.
  pinned.join();
  EXPECT_EQ(counted, 1u);
}
#endif

}  // namespace
}  // namespace velko::sim
