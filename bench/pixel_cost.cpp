// Cost of the module's pixel functions per pixel, called through a pointer with
// a RenderInfo as the host's iteration would, for a run of pixels of one kind:
// outside the affected box, inside the box beyond the radius, and affected.
// Each kind twice: with the stand-in's own Sin, Cos and area sampler (from its
// utility table and sampling service), and with trivial ones, which leaves the
// module's own cost.
//
// The RenderInfo is the one a render of the benchmark setting on a 1920x1080
// frame builds, made here with the renderer's own helpers.
//
//   velko-bench-pixel [--module=PATH] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/bench_setup.h"
#include "host/codes.h"
#include "host/services.h"
#include "render/distance.h"
#include "render/distort_pixel.h"
#include "render/fixed_point.h"
#include "render/geometry.h"
#include "render/render_info.h"
#include "render/weight_tables.h"
#include "sim/host.h"
#include "sim/maths.h"
#include "sim/test_pattern.h"
#include "sim/world.h"

namespace velko::bench {
namespace {

inline constexpr FrameSize Frame = FullHd;
inline constexpr int32_t RunLength = 256;  // pixels per benchmark iteration

enum class PixelKind { OutsideBox, BeyondRadius, Affected };

// The first pixel of a row run of RunLength pixels that are all of kind, for
// the setting on Frame (centre 960, 540; radius 660.9 pixels; box columns 299
// to 1622).
struct RunStart {
  int32_t x;
  int32_t y;
};
RunStart RunOf(PixelKind kind) {
  switch (kind) {
    case PixelKind::OutsideBox:
      return {0, 540};  // columns 0..255, left of the box
    case PixelKind::BeyondRadius:
      return {300, 0};  // top row: 778 pixels or more from the centre
    case PixelKind::Affected:
      return {400, 540};  // 305 to 560 pixels from the centre, well inside the radius
  }
  return {0, 0};
}

const char* KindName(PixelKind kind) {
  switch (kind) {
    case PixelKind::OutsideBox:
      return "outside-box";
    case PixelKind::BeyondRadius:
      return "beyond-radius";
    case PixelKind::Affected:
      return "affected";
  }
  return "?";
}

// Trivial host functions: the module's cost without the host's work.
double TrivialMath(double) { return 0.5; }
template <class Pixel>
int32_t TrivialSample(EffectRef, Fixed, Fixed, const SampleParams*, Pixel* destination) {
  *destination = Pixel{};
  return ErrNone;
}

template <class Pixel>
struct DepthTraits;
template <>
struct DepthTraits<Pixel8> {
  static constexpr sim::PixelDepth depth = sim::PixelDepth::Eight;
  static constexpr PixelFunction8 distort = DistortPixel8;
};
template <>
struct DepthTraits<Pixel16> {
  static constexpr sim::PixelDepth depth = sim::PixelDepth::Sixteen;
  static constexpr PixelFunction16 distort = DistortPixel16;
};
template <>
struct DepthTraits<PixelFloat> {
  static constexpr sim::PixelDepth depth = sim::PixelDepth::Float;
  static constexpr PixelFunctionFloat distort = DistortPixelFloat;
};

// The stand-in's own samplers of a depth, as the render would find them.
struct StandInSamplers {
  SamplerPairOf<Pixel8> eight;
  SamplerPairOf<Pixel16> sixteen;
  SamplerPairOf<PixelFloat> floating;
  template <class Pixel>
  const SamplerPairOf<Pixel>& Of() const {
    if constexpr (std::is_same_v<Pixel, Pixel8>) {
      return eight;
    } else if constexpr (std::is_same_v<Pixel, Pixel16>) {
      return sixteen;
    } else {
      return floating;
    }
  }
};

// Everything a pixel call reads, built as the render builds it.
template <class Pixel>
struct PixelSetting {
  sim::World input = sim::MakeTestPattern(Frame.width, Frame.height, DepthTraits<Pixel>::depth);
  sim::World output{Frame.width, Frame.height, DepthTraits<Pixel>::depth};
  DistanceTable distanceTable{};
  std::vector<int32_t> weights;
  std::vector<int32_t> aaFactors;
  SamplerPairOf<Pixel> samplers{};
  RenderInfoOf<Pixel> info{};

  PixelSetting(const HostCallRecord& in, const SamplerPairOf<Pixel>& hostSamplers, bool trivialHost) {
    BuildDistanceTable(&distanceTable);
    const double scale = HorizontalScale(in.resolutionX, in.resolutionY, in.pixelAspect);
    info.aspect = RoundToFixed(scale);
    info.invAspect = RoundToFixed(1.0 / scale);
    info.angle = AngleRadiansFixed(RoundToFixed(SettingAngleDegrees));
    info.radius = RadiusPixelsFixed(sim::Sqrt(SquaredDiagonal(*output.record())), RoundToFixed(SettingRadiusPercent));
    info.centerX = RoundToFixed(Frame.width / 2.0);
    info.centerY = RoundToFixed(Frame.height / 2.0);
    const int32_t integerRadius = IntegerRadius(info.radius);
    const AffectedBox box = AffectedBoxOf(info.centerX, info.centerY, integerRadius);
    info.boxTop = box.top;
    info.boxLeft = box.left;
    info.boxBottom = box.bottom;
    info.boxRight = box.right;
    weights.resize(GaussianWeightsBytes(integerRadius) / sizeof(int32_t));
    aaFactors.resize(AntiAliasFactorsBytes(integerRadius) / sizeof(int32_t));
    FillGaussianWeights(weights.data(), integerRadius, sim::Weight);
    FillAntiAliasFactors(aaFactors.data(), integerRadius, sim::Weight);
    info.weights = weights.data();
    info.aaFactors = aaFactors.data();
    info.distanceTable = &distanceTable;
    info.output = output.record();
    info.effectRef = in.effectRef;
    info.sampleParams.source = input.record();
    if (trivialHost) {
      samplers = {TrivialSample<Pixel>, TrivialSample<Pixel>};
      info.cosFn = TrivialMath;
      info.sinFn = TrivialMath;
    } else {
      samplers = hostSamplers;
      info.cosFn = in.utilities->Cos;
      info.sinFn = in.utilities->Sin;
    }
    info.sqrtFn = in.utilities->Sqrt;
    info.samplers = &samplers;
  }
};

template <class Pixel>
void PixelCost(benchmark::State& state, sim::Host* host, const StandInSamplers* standIn, PixelKind kind,
               bool trivialHost) {
  PixelSetting<Pixel> setting(host->callRecord(), standIn->Of<Pixel>(), trivialHost);
  const RunStart start = RunOf(kind);
  Pixel* const inRow = setting.input.template row<Pixel>(start.y);
  Pixel* const outRow = setting.output.template row<Pixel>(start.y);
  PixelFunctionOf<Pixel> distort = DepthTraits<Pixel>::distort;
  benchmark::DoNotOptimize(distort);
  void* const context = &setting.info;
  for (auto _ : state) {
    for (int32_t x = start.x; x < start.x + RunLength; ++x) {
      const int32_t code = distort(context, x, start.y, inRow + x, outRow + x);
      benchmark::DoNotOptimize(code);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * RunLength);
  // Nanoseconds per pixel: iterations * RunLength pixels over the run's time.
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(state.iterations()) * RunLength,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Pixel>
void RegisterDepth(sim::Host* host, const StandInSamplers* standIn) {
  for (const PixelKind kind : {PixelKind::OutsideBox, PixelKind::BeyondRadius, PixelKind::Affected}) {
    for (const bool trivialHost : {false, true}) {
      const std::string name = std::string("Pixel/depth:") + DepthName(DepthTraits<Pixel>::depth) + "/" +
                               KindName(kind) + "/host:" + (trivialHost ? "trivial" : "stand-in");
      benchmark::RegisterBenchmark(name.c_str(), PixelCost<Pixel>, host, standIn, kind, trivialHost)
          ->Unit(benchmark::kNanosecond);
    }
  }
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  using namespace velko;
  using namespace velko::bench;
  const auto module = LoadModuleOrExit(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Single-threaded: the pixel calls here run on the driver thread.
  sim::Host host(module, sim::HostOptions{1});
  HostCallRecord& in = host.callRecord();
  StandInSamplers standIn{};
  standIn.eight = {in.utilities->PointSample8, in.utilities->AreaSample8};
  standIn.sixteen = {in.utilities->PointSample16, in.utilities->AreaSample16};
  const void* floatSuite = nullptr;
  if (in.serviceBroker == nullptr ||
      in.serviceBroker->AcquireService(SamplingFloatSuiteName, SamplingFloatSuiteVersion, &floatSuite) != ErrNone ||
      floatSuite == nullptr) {
    std::fprintf(stderr, "velko bench: the stand-in offers no float sampling service\n");
    return 2;
  }
  const auto* sampling = static_cast<const SamplingFloatSuite1*>(floatSuite);
  standIn.floating = {sampling->PointSampleFloat, sampling->AreaSampleFloat};

  RegisterDepth<Pixel8>(&host, &standIn);
  RegisterDepth<Pixel16>(&host, &standIn);
  RegisterDepth<PixelFloat>(&host, &standIn);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)in.serviceBroker->ReleaseService(SamplingFloatSuiteName, SamplingFloatSuiteVersion);
  return 0;
}
