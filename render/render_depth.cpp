#include "render/render_depth.h"

#include "effect/global_block.h"
#include "effect/localized_text.h"
#include "effect/string_index.h"
#include "host/codes.h"
#include "host/services.h"
#include "render/distance.h"
#include "render/distort_pixel.h"
#include "render/fixed_point.h"
#include "render/geometry.h"
#include "render/render_info.h"
#include "render/weight_tables.h"

namespace velko {
namespace {

// Radius, centre, angle (indexes 2, 3, 1), each checked in before the next is
// checked out; a parameter whose checkout failed is not checked in.
int32_t CheckoutDistortionParams(HostCallRecord* in, DistortionParams* params) {
  ParamDecl buffer{};
  const auto fetch = [&](int32_t index, auto take) {
    const int32_t checkedOut =
        in->CheckoutParam(in->effectRef, index, in->frameTime, in->frameTimeStep, in->frameTimeScale, &buffer);
    if (checkedOut != ErrNone) return checkedOut;
    take(buffer.u);
    return in->CheckinParam(in->effectRef, &buffer);
  };
  int32_t code = fetch(ParamIndexRadius, [&](const auto& value) { params->radiusPercent = value.slider.value; });
  if (code != ErrNone) return code;
  code = fetch(ParamIndexCenter, [&](const auto& value) {
    params->centerX = value.point.x;
    params->centerY = value.point.y;
  });
  if (code != ErrNone) return code;
  return fetch(ParamIndexAngle, [&](const auto& value) { params->angleDegrees = value.angle.value; });
}

// The localized text of stringIndex into the reply, then the flag. Without a
// GlobalBlock or a text there is nothing to show, so neither is written.
void ReportAllocationFailure(const HostCallRecord* in, EffectReplyRecord* out, int32_t stringIndex) {
  const GlobalBlock* block = GlobalBlockOf(in);
  if (block == nullptr) return;
  const char* text = in->GetString(block->stringTable, stringIndex, 0, 0);
  if (text == nullptr) return;
  CopyTextBounded(in, text, out->message);
  out->flags |= FlagShowMessage;
}

// The 8- and 16-bit samplers come straight from the utility table.
template <class Pixel, SampleFnOf<Pixel> UtilityCallbacks::*PointSampler,
          SampleFnOf<Pixel> UtilityCallbacks::*AreaSampler>
struct UtilitySamplers {
  SamplerPairOf<Pixel> samplers;
  int32_t acquisitionResult;
  UtilitySamplers(HostCallRecord* in, EffectReplyRecord*)
      : samplers{in->utilities->*PointSampler, in->utilities->*AreaSampler}, acquisitionResult(ErrNone) {}
};

template <class Pixel, IterateFnOf<Pixel> UtilityCallbacks::*Iterate>
int32_t UtilityIterate(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* input, HostRect* area,
                       void* context, PixelFunctionOf<Pixel> pixelFunction, EffectWorld* output) {
  return (in->utilities->*Iterate)(in, start, rowCount, input, area, context, pixelFunction, output);
}

template <class Pixel>
using IterationOf = int32_t (*)(HostCallRecord*, int32_t, int32_t, EffectWorld*, HostRect*, void*,
                                PixelFunctionOf<Pixel>, EffectWorld*);

// One procedure for every depth. Samplers is created after the geometry and
// ends before the table handles (declared earlier), so a held sampling service
// is released before the tables are given back.
template <class Pixel, class Samplers, IterationOf<Pixel> Iterate, PixelFunctionOf<Pixel> Distort>
int32_t RenderAtDepth(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output) {
  DistortionParams params{};
  if (const int32_t code = CheckoutDistortionParams(in, &params); code != ErrNone) return code;

  const UtilityCallbacks& host = *in->utilities;
  if (params.angleDegrees == 0 || params.radiusPercent == 0) {
    return host.CopyWorld(in->effectRef, input, output, nullptr, nullptr);
  }

  DistanceTable distanceTable;
  BuildDistanceTable(&distanceTable);
  // Zeroed whole: the SampleParams bytes that the effect does not set reach the
  // host's sampler as zero.
  RenderInfoOf<Pixel> info{};
  info.distanceTable = &distanceTable;
  info.output = output;

  const int32_t integerRadius = SetFrameGeometry(
      info, HorizontalScale(in->resolutionX, in->resolutionY, in->pixelAspect), host.Sqrt(SquaredDiagonal(*output)),
      params.angleDegrees, params.radiusPercent, params.centerX, params.centerY);
  info.effectRef = in->effectRef;
  info.sampleParams.source = input;
  info.cosFn = host.Cos;
  info.sinFn = host.Sin;
  info.sqrtFn = host.Sqrt;

  WeightTableHandles tables(&host);
  Samplers samplers(in, out);
  if (samplers.acquisitionResult != ErrNone) return samplers.acquisitionResult;
  info.samplers = &samplers.samplers;
  // Every affected pixel calls the area sampler: no iteration without one.
  if (info.samplers->areaSampler == nullptr) return ErrBadHostCall;

  HostFunction callback = nullptr;
  if (const int32_t code = host.GetCallbackAddress(in->effectRef, 1, 0, CallbackIdWeight, &callback); code != ErrNone) {
    return code;
  }
  if (callback == nullptr) return ErrBadHostCall;
  const auto weightFunction = reinterpret_cast<WeightFunction>(callback);

  tables.weights = host.NewHandle(GaussianWeightsBytes(integerRadius));
  if (tables.weights == nullptr) {
    ReportAllocationFailure(in, out, StrErrWeights);
    return ErrOutOfMemory;
  }
  tables.aaFactors = host.NewHandle(AntiAliasFactorsBytes(integerRadius));
  if (tables.aaFactors == nullptr) {
    ReportAllocationFailure(in, out, StrErrAntiAlias);
    return ErrOutOfMemory;
  }

  (void)host.LockHandle(tables.aaFactors);
  auto* aaFactors = static_cast<int32_t*>(*tables.aaFactors);
  FillAntiAliasFactors(aaFactors, integerRadius, weightFunction);
  info.aaFactors = aaFactors;

  (void)host.LockHandle(tables.weights);
  auto* weights = static_cast<int32_t*>(*tables.weights);
  FillGaussianWeights(weights, integerRadius, weightFunction);
  info.weights = weights;

  const int32_t rowCount = SaturateToInt32(int64_t{output->extent.bottom} - output->extent.top);
  return Iterate(in, 0, rowCount, input, &output->extent, &info, Distort, output);
}

}  // namespace

int32_t Render8(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output) {
  return RenderAtDepth<Pixel8, UtilitySamplers<Pixel8, &UtilityCallbacks::PointSample8, &UtilityCallbacks::AreaSample8>,
                       UtilityIterate<Pixel8, &UtilityCallbacks::Iterate8>, DistortPixel8>(in, out, input, output);
}

int32_t Render16(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output) {
  return RenderAtDepth<Pixel16,
                       UtilitySamplers<Pixel16, &UtilityCallbacks::PointSample16, &UtilityCallbacks::AreaSample16>,
                       UtilityIterate<Pixel16, &UtilityCallbacks::Iterate16>, DistortPixel16>(in, out, input, output);
}

int32_t RenderFloat(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output) {
  // Only the float iteration can let an exception through; by the time it lands
  // here the sampling service and both tables have been given back.
  try {
    return RenderAtDepth<PixelFloat, FloatSamplingHolder, ScopedFloatIterate, DistortPixelFloat>(in, out, input,
                                                                                                 output);
  } catch (...) {
    return ErrBadHostCall;
  }
}

}  // namespace velko
