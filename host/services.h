// The effect's thin layer over the host's named, versioned services: acquiring
// and releasing with a failure reported to the user, the pixel-depth query, and
// the scoped holders of the float samplers and the float iteration.
//
// Everything here runs on the thread of the entry point call and keeps no state
// beyond the call or the holder.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// A depth's two samplers, point first. The effect only calls the area sampler.
template <class Pixel>
struct SamplerPairOf {
  SampleFnOf<Pixel> pointSampler;
  SampleFnOf<Pixel> areaSampler;
};

// Acquires name at version into *service. The table pointer decides success,
// not AcquireService's code. On failure (no broker, or no table) ORs
// FlagShowMessage into out->flags, writes message (or a built-in text) with
// FormatText and returns ErrBadHostCall; *service is then null.
int32_t AcquireServiceOrReport(HostCallRecord* in, EffectReplyRecord* out, const char* name, int32_t version,
                               const char* message, const void** service);

// Releases name at version; ReleaseService's code is not looked at. Without a
// broker reports like AcquireServiceOrReport and returns ErrBadHostCall.
int32_t ReleaseServiceOrReport(HostCallRecord* in, EffectReplyRecord* out, const char* name, int32_t version,
                               const char* message);

// The pixel depth of world: 8, 16 or 32 (float) into *depth. The world service
// is released before the format is looked at; a failing query's code wins over a
// failing release. An unknown format is reported and gives ErrBadHostCall; on
// every failure *depth is left as it was.
int32_t KOFX_GetEffectWorldRGBDepth(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* world, int32_t* depth);

// Holds the float samplers for the length of a float render. samplers must stay
// the first member: the render's RenderInfo points at it as at any other pair.
// When the acquisition failed (acquisitionResult non-zero, already reported in
// out) both samplers are null and the end calls nothing.
struct FloatSamplingHolder {
  SamplerPairOf<PixelFloat> samplers;
  HostCallRecord* in;
  EffectReplyRecord* out;
  int32_t acquisitionResult;

  FloatSamplingHolder(HostCallRecord* callRecord, EffectReplyRecord* replyRecord);
  ~FloatSamplingHolder();
  FloatSamplingHolder(const FloatSamplingHolder&) = delete;
  FloatSamplingHolder& operator=(const FloatSamplingHolder&) = delete;
};

// Holds one acquired service for a scope. A failed acquisition (no broker, a
// non-zero code, or a null table) reports nothing and throws the int32_t
// ErrMissingService. Only ScopedFloatIterate uses it, and catches that.
struct ScopedService {
  const void* table;
  const ServiceBroker* broker;
  const char* name;
  int32_t version;

  ScopedService(const HostCallRecord* in, const char* serviceName, int32_t serviceVersion);
  ~ScopedService();
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
};

// IterateFloat of "PF iterateFloat Suite" with the arguments unchanged. Returns
// ErrMissingService when the service cannot be had, IterateFloat's own code
// after releasing the service, ErrOutOfMemory when memory ran out inside; other
// exceptions pass through, after the service has been released.
int32_t ScopedFloatIterate(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* input, HostRect* area,
                           void* context, PixelFunctionFloat pixelFunction, EffectWorld* output);

}  // namespace velko
