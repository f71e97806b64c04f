// A video's 8-bit frames to and from planar YUV on one thread, as the clip's
// converter threads run them: the frame cut into bands of the rows one thread
// takes from a 15-core pool (72 rows of 1080p), each band converted alone.
// Items are pixels. The frame is the test pattern, its planes made from it.
//
//   velko-bench-yuv [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frontend/yuv_planes.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"

namespace velko::bench {
namespace {

constexpr int32_t width = 1920;
constexpr int32_t height = 1080;
constexpr int32_t bandRows = 72;

frontend::YuvFormat FormatOf(const char* name) {
  return frontend::PlanarYuvFormat(name, "bt709", "tv").value_or(frontend::YuvFormat{});
}

void ToYuv(benchmark::State& state, const char* name) {
  const frontend::YuvFormat format = FormatOf(name);
  const sim::World world = sim::MakeTestPattern(width, height, sim::PixelDepth::Eight);
  std::vector<uint8_t> planes(frontend::YuvFrameBytes(format, width, height));
  const int32_t chromaRows = frontend::ChromaHeight(format, height);
  const int32_t chromaBand = bandRows >> format.chromaShiftY;
  for (auto _ : state) {
    for (int32_t first = 0; first < chromaRows; first += chromaBand) {
      frontend::WorldToYuvRows(format, world, planes.data(), first, std::min(first + chromaBand, chromaRows));
    }
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
}

void ToWorld(benchmark::State& state, const char* name) {
  const frontend::YuvFormat format = FormatOf(name);
  sim::World world = sim::MakeTestPattern(width, height, sim::PixelDepth::Eight);
  std::vector<uint8_t> planes(frontend::YuvFrameBytes(format, width, height));
  frontend::WorldToYuvRows(format, world, planes.data(), 0, frontend::ChromaHeight(format, height));
  for (auto _ : state) {
    for (int32_t first = 0; first < height; first += bandRows) {
      frontend::YuvToWorldRows(format, planes.data(), world, first, std::min(first + bandRows, height));
    }
    benchmark::DoNotOptimize(world.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
}

BENCHMARK_CAPTURE(ToYuv, yuv420p, "yuv420p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToYuv, yuv422p, "yuv422p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToYuv, yuv444p, "yuv444p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToWorld, yuv420p, "yuv420p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToWorld, yuv422p, "yuv422p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToWorld, yuv444p, "yuv444p")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velko::bench

BENCHMARK_MAIN();
