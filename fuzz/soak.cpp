// Soak: one GlobalSetup, thousands of frames of changing sizes, depths,
// parameters, resolutions and ways of rendering through one host, then
// GlobalSetdown. After every frame the host's books must be back where they
// started (only the GlobalBlock's handle alive, nothing locked, checked out or
// held); the process's resident memory is printed at the start, after the
// warm-up and at the end, with the bytes the allocator has handed out and not
// got back. A growth of those after the warm-up beyond a limit fails: resident
// memory alone also grows with the allocator's per-thread arenas, which keep
// freed blocks of the changing world sizes.
//
// Usage: velko-soak [--frames N] [--threads N] [--module PATH]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "host/codes.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "sim/host/host.h"
#include "sim/loader/module.h"

namespace {

using velko::sim::PixelDepth;

constexpr int WarmUpFrames = 500;
// Growth of the heap in use after the warm-up that counts as a leak. The
// stand-in remembers the last 65536 disposed handles (to recognise a second
// disposal), about 100 bytes each; beyond that allowance, 256 KB is far below
// what leaking one small table per frame would add up to.
constexpr int64_t RememberedDisposalBytes = 160;
constexpr int64_t HeapGrowthSlackBytes = 256 * 1024;

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t totalPages = 0, residentPages = 0;
  statm >> totalPages >> residentPages;
  return residentPages * sysconf(_SC_PAGESIZE);
}

// Bytes handed out by malloc and not yet freed, in every arena and in mmap'ed blocks.
int64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

[[noreturn]] void Die(int frame, const std::string& what) {
  std::fprintf(stderr, "soak: frame %d: %s\n", frame, what.c_str());
  std::exit(1);
}

// Back to the state after GlobalSetup: the GlobalBlock is the one live handle.
void CheckBooks(int frame, const velko::sim::Host& host) {
  const velko::sim::Ledgers books = host.ledgers();
  if (!host.Balanced() || books.liveHandles != 1 || books.lockedHandles != 0 || books.openParamCheckouts != 0 ||
      books.heldServices != 0 || !books.problems.empty()) {
    Die(frame, "books do not balance:\n" + host.LedgerReport());
  }
}

struct Options {
  int frames = 10000;
  unsigned threads = 0;
  std::string module = VELKO_DEFAULT_MODULE_PATH;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--frames" && hasValue) {
      options.frames = std::atoi(argv[++i]);
    } else if (argument == "--threads" && hasValue) {
      options.threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (argument == "--module" && hasValue) {
      options.module = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--threads N] [--module PATH]\n", argv[0]);
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const velko::sim::LoadResult loaded = velko::sim::LoadModule(options.module);
  if (!loaded) {
    std::fprintf(stderr, "soak: %s\n", loaded.error.c_str());
    return 1;
  }
  const int64_t rssStart = ResidentBytes();
  velko::sim::Host host(loaded.module, velko::sim::HostOptions{options.threads});
  if (host.GlobalSetup().code != velko::ErrNone || host.ParamsSetup().code != velko::ErrNone) Die(0, "set-up failed");

  constexpr velko::HostRatio Resolutions[] = {{1, 1}, {1, 2}, {1, 4}, {2, 3}};
  constexpr velko::HostRatio Aspects[] = {{1, 1}, {10, 11}, {4, 3}, {2, 1}};
  std::mt19937 random(20261222);
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  int64_t rssAfterWarmUp = 0;
  int64_t heapAfterWarmUp = 0;
  uint64_t disposedAfterWarmUp = 0;
  int64_t pixels = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int frame = 1; frame <= options.frames; ++frame) {
    const PixelDepth depth = velko::sim::AllPixelDepths[static_cast<size_t>(uniform(0, 2))];
    const int32_t width = uniform(1, 320);
    const int32_t height = uniform(1, 240);
    host.SetResolution(Resolutions[uniform(0, 3)], Resolutions[uniform(0, 3)]);
    host.SetPixelAspect(Aspects[uniform(0, 3)]);
    host.SetFrame(frame);
    // Now and then a zero angle or radius, which copies.
    host.SetParam(velko::ParamIndexAngle, velko::sim::AngleValue{uniform(0, 9) == 0 ? 0.0 : uniform(-720, 720)});
    host.SetParam(velko::ParamIndexRadius, velko::sim::SliderValue{uniform(0, 9) == 0 ? 0.0 : uniform(1, 100)});
    host.SetParam(velko::ParamIndexCenter, velko::sim::PointValue{static_cast<double>(uniform(-width, 2 * width)),
                                                                  static_cast<double>(uniform(-height, 2 * height))});

    velko::sim::World input = velko::sim::MakeTestPattern(width, height, depth);
    velko::sim::World output(width, height, depth, 4 * uniform(0, 4));
    if (uniform(0, 3) == 0) {
      const int32_t left = uniform(0, width - 1), top = uniform(0, height - 1);
      output.setExtent(velko::HostRect{left, top, uniform(left + 1, width), uniform(top + 1, height)});
    }
    const bool smart = uniform(0, 1) == 1;
    const velko::sim::CommandResult result = smart ? host.SmartRender(input, output) : host.Render(input, output);
    if (result.code != velko::ErrNone) Die(frame, "render returned " + std::to_string(result.code));
    CheckBooks(frame, host);
    // The stand-in logs every call it serves; that log is the test's memory, not the module's.
    host.ClearCallLog();
    pixels += int64_t{width} * height;
    if (frame == WarmUpFrames) {
      rssAfterWarmUp = ResidentBytes();
      heapAfterWarmUp = HeapInUse();
      disposedAfterWarmUp = host.ledgers().handlesDisposed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (host.GlobalSetdown().code != velko::ErrNone) Die(options.frames, "GlobalSetdown failed");
  if (host.ledgers().liveHandles != 0) Die(options.frames, "handles live on after GlobalSetdown");
  const int64_t rssEnd = ResidentBytes();
  const int64_t heapEnd = HeapInUse();
  if (rssAfterWarmUp == 0) {
    rssAfterWarmUp = rssEnd;
    heapAfterWarmUp = heapEnd;
    disposedAfterWarmUp = host.ledgers().handlesDisposed;
  }
  const uint64_t disposals = std::min<uint64_t>(host.ledgers().handlesDisposed - disposedAfterWarmUp, 65536);
  const int64_t heapGrowthLimit = static_cast<int64_t>(disposals) * RememberedDisposalBytes + HeapGrowthSlackBytes;

  std::printf("frames: %d (%.1f Mpixel) in %.1f s, %.0f frames/s, %u threads\n", options.frames,
              static_cast<double>(pixels) / 1e6, seconds, options.frames / seconds, host.threadCount());
  std::printf("books balanced after every frame; handles allocated %" PRIu64 ", disposed %" PRIu64 "\n",
              host.ledgers().handlesAllocated, host.ledgers().handlesDisposed);
  std::printf("RSS start %.1f MiB, after %d-frame warm-up %.1f MiB, end %.1f MiB, growth after warm-up %+.2f MiB\n",
              MiB(rssStart), WarmUpFrames, MiB(rssAfterWarmUp), MiB(rssEnd), MiB(rssEnd - rssAfterWarmUp));
  std::printf("heap in use after warm-up %.2f MiB, end %.2f MiB, growth %+.3f MiB (%" PRIu64
              " disposals remembered by the host since, allowance %.2f MiB)\n",
              MiB(heapAfterWarmUp), MiB(heapEnd), MiB(heapEnd - heapAfterWarmUp), disposals, MiB(heapGrowthLimit));
  if (heapEnd - heapAfterWarmUp > heapGrowthLimit) {
    std::fprintf(stderr, "soak: the heap in use grew by %.2f MiB after the warm-up\n", MiB(heapEnd - heapAfterWarmUp));
    return 1;
  }
  return 0;
}
