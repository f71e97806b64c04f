// Whole-frame throughput through the host stand-in: the module loaded from its
// file and driven with the Render command, beside two floors on the same frame
// (the host's CopyWorld on the driver thread, and a plain copy split over the
// pool's threads). Items are pixels; bytes are the output's bytes. Renders also
// report the processor time of all threads per frame. PoolArithmetic is the
// machine's own scaling: the same register-only arithmetic on each pool thread,
// so that a render's scaling can be told from what the cores give at all.
//
//   velko-bench-frames [--module=PATH] [--threads=1,15] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_setup.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/thread_pool.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"

namespace velko::bench {
namespace {

struct FrameCase {
  FrameSize size;
  sim::PixelDepth depth;
  unsigned threads;
};

// The input pattern and an output world of the case's size and depth. Kept
// between runs of the same frame, since drawing a 4K pattern costs more than a
// render; replaced when the frame changes.
struct FrameWorlds {
  FrameSize size;
  sim::PixelDepth depth;
  sim::World input;
  sim::World output;
};

FrameWorlds& WorldsFor(FrameSize size, sim::PixelDepth depth) {
  static std::unique_ptr<FrameWorlds> current;
  if (!current || current->size.width != size.width || current->size.height != size.height || current->depth != depth) {
    current.reset();  // free the old pair before the new one is made
    current = std::make_unique<FrameWorlds>(FrameWorlds{
        size, depth, sim::MakeTestPattern(size.width, size.height, depth), sim::World(size.width, size.height, depth)});
  }
  return *current;
}

void CountPixels(benchmark::State& state, const FrameCase& frame) {
  const int64_t pixels = int64_t{frame.size.width} * frame.size.height;
  state.SetItemsProcessed(state.iterations() * pixels);
  state.SetBytesProcessed(state.iterations() * pixels * sim::BytesPerPixel(frame.depth));
}

// Processor time of the whole process, all threads: beside the wall time it
// tells work that grew with the thread count from a machine busy with others.
double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void CountProcessCpu(benchmark::State& state, double cpuSecondsAtStart) {
  state.counters["process_cpu_ms_per_frame"] =
      benchmark::Counter((ProcessCpuSeconds() - cpuSecondsAtStart) * 1e3, benchmark::Counter::kAvgIterations);
}

void RenderFrame(benchmark::State& state, std::shared_ptr<const sim::Module> module, FrameCase frame) {
  FrameWorlds& worlds = WorldsFor(frame.size, frame.depth);
  sim::Host host(module, sim::HostOptions{frame.threads});
  PrepareSetting(host, frame.size);
  const double cpuAtStart = ProcessCpuSeconds();
  for (auto _ : state) {
    const sim::CommandResult result = host.Render(worlds.input, worlds.output);
    if (result.code != ErrNone) {
      state.SkipWithError(("Render failed with " + std::to_string(result.code) + ": " + result.message).c_str());
      break;
    }
  }
  CountProcessCpu(state, cpuAtStart);
  CountPixels(state, frame);
}

void HostCopyWorld(benchmark::State& state, FrameCase frame) {
  FrameWorlds& worlds = WorldsFor(frame.size, frame.depth);
  for (auto _ : state) {
    if (sim::CopyWorld(worlds.input.record(), worlds.output.record()) != ErrNone) {
      state.SkipWithError("CopyWorld refused the frame");
      break;
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state, frame);
}

// What any multi-threaded pass over the frame costs at least: each pool thread
// copies one band of rows.
void PoolCopy(benchmark::State& state, FrameCase frame) {
  FrameWorlds& worlds = WorldsFor(frame.size, frame.depth);
  sim::ThreadPool pool(frame.threads);
  const int64_t rowBytes = worlds.input.rowBytes();
  const int64_t rows = worlds.input.height();
  const int64_t bands = pool.threadCount();
  auto copyBand = [&](unsigned worker) {
    const int64_t first = rows * worker / bands;
    const int64_t last = rows * (worker + 1) / bands;
    std::memcpy(worlds.output.data() + first * rowBytes, worlds.input.data() + first * rowBytes,
                static_cast<size_t>((last - first) * rowBytes));
  };
  for (auto _ : state) {
    pool.RunEach(copyBand);
    benchmark::ClobberMemory();
  }
  CountPixels(state, frame);
}

// Each pool thread runs the same dependent chain of multiplies and adds, with
// no memory traffic; items are the chain's steps over all threads.
void PoolArithmetic(benchmark::State& state, unsigned threads) {
  sim::ThreadPool pool(threads);
  constexpr int64_t StepsPerThread = 20'000'000;
  std::vector<double> results(pool.threadCount());
  auto chain = [&](unsigned worker) {
    double value = 1.0 + worker;
    for (int64_t step = 0; step < StepsPerThread; ++step) value = value * 0.999999 + 1e-6;
    results[worker] = value;
  };
  for (auto _ : state) {
    pool.RunEach(chain);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * StepsPerThread * static_cast<int64_t>(pool.threadCount()));
}

std::string CaseName(const char* what, const FrameCase& frame, bool withThreads) {
  std::string name = std::string(what) + "/depth:" + DepthBits(frame.depth) + "/" + std::to_string(frame.size.width) +
                     "x" + std::to_string(frame.size.height);
  if (withThreads) name += "/threads:" + std::to_string(frame.threads);
  return name;
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  using namespace velko::bench;
  const auto module = LoadModuleOrExit(&argc, argv);
  const std::vector<unsigned> threadCounts = ThreadCountsFromArgs(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (const unsigned threads : threadCounts) {
    benchmark::RegisterBenchmark(("PoolArithmetic/threads:" + std::to_string(threads)).c_str(), PoolArithmetic, threads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  // Grouped by frame, so that each frame's worlds are made once.
  for (const FrameSize size : {FullHd, Uhd4k}) {
    for (const velko::sim::PixelDepth depth : velko::sim::AllPixelDepths) {
      for (const unsigned threads : threadCounts) {
        const FrameCase frame{size, depth, threads};
        benchmark::RegisterBenchmark(CaseName("Render", frame, true).c_str(), RenderFrame, module, frame)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(CaseName("PoolCopy", frame, true).c_str(), PoolCopy, frame)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
      const FrameCase single{size, depth, 1};
      benchmark::RegisterBenchmark(CaseName("CopyWorld", single, false).c_str(), HostCopyWorld, single)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
