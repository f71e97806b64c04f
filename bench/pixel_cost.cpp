// Cost of the module's pixel functions per pixel, called through a pointer with
// a RenderInfo as the host's iteration would, for a run of pixels of one kind:
// outside the affected box, inside the box beyond the radius, and affected.
// Each kind twice: with the stand-in's own Sin, Cos and area sampler, and with
// trivial ones, which leaves the module's own cost. The host's part of the
// affected run is also measured alone: its Sin and Cos, and its area sampler.
//
// The RenderInfo is the one a render of the benchmark setting on a 1920x1080
// frame builds, made here with the renderer's own helpers.
//
//   velko-bench-pixel [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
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
#include "sim/engine/maths.h"
#include "sim/engine/samplers.h"
#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "tests/render/distort_pixel_of.h"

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
      return {300, 0};  // top row: 675 pixels or more from the centre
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

// The stand-in's own area samplers, with one cache of summed-area tables for
// the benchmark's source worlds, as the host keeps one per render. The host's
// operations add their bookkeeping on top (found through the calling thread's
// host); the frame benchmarks include that, these figures do not.
sim::AreaSampleCache& StandInCache() {
  static sim::AreaSampleCache cache;
  return cache;
}
template <class Pixel>
int32_t StandInAreaSample(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  return sim::AreaSample<Pixel>(StandInCache(), x, y, params, destination);
}
template <class Pixel>
int32_t StandInPointSample(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  return sim::PointSample<Pixel>(x, y, params, destination);
}

// Everything a pixel call reads, built as the render builds it.
template <class Pixel>
struct PixelSetting {
  sim::World input = sim::MakeTestPattern(Frame.width, Frame.height, sim::PixelTraits<Pixel>::depth);
  sim::World output{Frame.width, Frame.height, sim::PixelTraits<Pixel>::depth};
  DistanceTable distanceTable{};
  std::vector<int32_t> weights;
  std::vector<int32_t> aaFactors;
  SamplerPairOf<Pixel> samplers{};
  RenderInfoOf<Pixel> info{};

  explicit PixelSetting(bool trivialHost) {
    StandInCache().Reset();  // as at the start of a render: the source world is new
    BuildDistanceTable(&distanceTable);
    // Full resolution, square pixels.
    const int32_t integerRadius = SetFrameGeometry(
        info, HorizontalScale(HostRatio{1, 1}, HostRatio{1, 1}, HostRatio{1, 1}),
        sim::Sqrt(SquaredDiagonal(*output.record())), RoundToFixed(SettingAngleDegrees),
        RoundToFixed(SettingRadiusPercent), RoundToFixed(Frame.width / 2.0), RoundToFixed(Frame.height / 2.0));
    weights.resize(GaussianWeightsBytes(integerRadius) / sizeof(int32_t));
    aaFactors.resize(AntiAliasFactorsBytes(integerRadius) / sizeof(int32_t));
    FillGaussianWeights(weights.data(), integerRadius, sim::Weight);
    FillAntiAliasFactors(aaFactors.data(), integerRadius, sim::Weight);
    info.weights = weights.data();
    info.aaFactors = aaFactors.data();
    info.distanceTable = &distanceTable;
    info.output = output.record();
    info.effectRef = nullptr;  // the samplers here need no host
    info.sampleParams.source = input.record();
    if (trivialHost) {
      samplers = {TrivialSample<Pixel>, TrivialSample<Pixel>};
      info.cosFn = TrivialMath;
      info.sinFn = TrivialMath;
    } else {
      samplers = {StandInPointSample<Pixel>, StandInAreaSample<Pixel>};
      info.cosFn = sim::Cos;
      info.sinFn = sim::Sin;
    }
    info.sqrtFn = sim::Sqrt;
    info.samplers = &samplers;
  }
};

// Whether every pixel of the run is of kind under info, by the exact distance
// (the runs keep several pixels away from the box and the radius, so the
// module's approximate distance agrees).
template <class Pixel>
bool RunIsOfKind(const RenderInfoOf<Pixel>& info, RunStart start, PixelKind kind) {
  for (int32_t x = start.x; x < start.x + RunLength; ++x) {
    const bool inBox = x >= info.boxLeft && x <= info.boxRight && start.y >= info.boxTop && start.y <= info.boxBottom;
    const double dx = x - info.centerX / 65536.0;
    const double dy = start.y - info.centerY / 65536.0;
    const bool inRadius = dx * dx + dy * dy <= (info.radius / 65536.0) * (info.radius / 65536.0);
    const PixelKind actual = !inBox ? PixelKind::OutsideBox : inRadius ? PixelKind::Affected : PixelKind::BeyondRadius;
    if (actual != kind) return false;
  }
  return true;
}

template <class Pixel>
void PixelCost(benchmark::State& state, PixelKind kind, bool trivialHost) {
  PixelSetting<Pixel> setting(trivialHost);
  const RunStart start = RunOf(kind);
  if (!RunIsOfKind(setting.info, start, kind)) {
    state.SkipWithError("the run's pixels are not all of the kind measured");
    return;
  }
  Pixel* const inRow = setting.input.template row<Pixel>(start.y);
  Pixel* const outRow = setting.output.template row<Pixel>(start.y);
  PixelFunctionOf<Pixel> distort = DistortPixelOf<Pixel>;
  benchmark::DoNotOptimize(distort);
  void* const context = &setting.info;
  int64_t failures = 0;
  for (auto _ : state) {
    for (int32_t x = start.x; x < start.x + RunLength; ++x) {
      failures += distort(context, x, start.y, inRow + x, outRow + x) != ErrNone ? 1 : 0;
    }
    benchmark::ClobberMemory();
  }
  if (failures != 0) state.SkipWithError("a pixel call failed");
  state.SetItemsProcessed(state.iterations() * RunLength);
  // Nanoseconds per pixel: iterations * RunLength pixels over the run's time.
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(state.iterations()) * RunLength,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The host's part of the affected run alone: the angles and samples that the
// module asks for there, recorded once through the pixel function, then handed
// to the stand-in's Sin and Cos and to its area sampler directly.
struct RecordedSample {
  Fixed x;
  Fixed y;
  SampleParams params;
};
std::vector<double> recordedAngles;
std::vector<RecordedSample> recordedSamples;

double RecordingSin(double radians) {
  recordedAngles.push_back(radians);
  return sim::Sin(radians);
}
double RecordingCos(double radians) { return sim::Cos(radians); }
template <class Pixel>
int32_t RecordingSample(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel* destination) {
  recordedSamples.push_back(RecordedSample{x, y, *params});
  *destination = Pixel{};
  return ErrNone;
}

enum class HostPart { SineAndCosine, AreaSampler };

template <class Pixel>
void HostCost(benchmark::State& state, HostPart part) {
  PixelSetting<Pixel> setting(true);
  const RunStart start = RunOf(PixelKind::Affected);
  if (!RunIsOfKind(setting.info, start, PixelKind::Affected)) {
    state.SkipWithError("the run's pixels are not all affected");
    return;
  }
  setting.samplers = {RecordingSample<Pixel>, RecordingSample<Pixel>};
  setting.info.sinFn = RecordingSin;
  setting.info.cosFn = RecordingCos;
  recordedAngles.clear();
  recordedSamples.clear();
  Pixel* const inRow = setting.input.template row<Pixel>(start.y);
  Pixel* const outRow = setting.output.template row<Pixel>(start.y);
  for (int32_t x = start.x; x < start.x + RunLength; ++x) {
    (void)DistortPixelOf<Pixel>(&setting.info, x, start.y, inRow + x, outRow + x);
  }
  int64_t failures = 0;
  Pixel result{};
  for (auto _ : state) {
    if (part == HostPart::SineAndCosine) {
      for (const double radians : recordedAngles) {
        benchmark::DoNotOptimize(sim::Sin(radians));
        benchmark::DoNotOptimize(sim::Cos(radians));
      }
    } else {
      for (const RecordedSample& sample : recordedSamples) {
        failures += sim::AreaSample<Pixel>(StandInCache(), sample.x, sample.y, &sample.params, &result) != ErrNone;
        benchmark::DoNotOptimize(result);
      }
    }
  }
  if (failures != 0) state.SkipWithError("a sample failed");
  state.SetItemsProcessed(state.iterations() * RunLength);
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(state.iterations()) * RunLength,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Pixel>
void RegisterDepth() {
  for (const PixelKind kind : {PixelKind::OutsideBox, PixelKind::BeyondRadius, PixelKind::Affected}) {
    for (const bool trivialHost : {false, true}) {
      const std::string name = std::string("Pixel/depth:") + DepthBits(sim::PixelTraits<Pixel>::depth) + "/" +
                               KindName(kind) + "/host:" + (trivialHost ? "trivial" : "stand-in");
      benchmark::RegisterBenchmark(name.c_str(), PixelCost<Pixel>, kind, trivialHost)->Unit(benchmark::kNanosecond);
    }
  }
  const std::string host = std::string("Host/depth:") + DepthBits(sim::PixelTraits<Pixel>::depth) + "/affected/";
  benchmark::RegisterBenchmark((host + "sin+cos").c_str(), HostCost<Pixel>, HostPart::SineAndCosine)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark((host + "area-sampler").c_str(), HostCost<Pixel>, HostPart::AreaSampler)
      ->Unit(benchmark::kNanosecond);
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  using namespace velko;
  using namespace velko::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterDepth<Pixel8>();
  RegisterDepth<Pixel16>();
  RegisterDepth<PixelFloat>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
