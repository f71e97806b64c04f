// The host's row iteration: Iterate8, Iterate16 and IterateFloat.
#pragma once

#include <cstdint>

#include "host/records.h"
#include "sim/engine/thread_pool.h"

namespace velko::sim {

// Calls pixelFunction(context, x, y, &source(x, y), &destination(x, y)) once for
// every pixel of area (left <= x < right, top <= y < bottom, world coordinates),
// in parallel over the pool's threads: rows are handed out through an atomic
// counter in chunks that shrink towards the end of the area (a share of the
// rows still to go), and every chunk is walked row by row, left to right.
//
// Result: 0 when every call returned 0. Otherwise the code of the first failing
// pixel in row-major order: once a pixel fails, no thread starts a row below it,
// but rows above it are still finished, so the code does not depend on the
// thread count or the split (pixels after the failing one may or may not have
// been called).
//
// Refused with ErrBadHostCall before any call: a null argument; a world without
// checked storage (sim/engine/world.h) or whose pixel format is not Pixel's; an area
// with right < left or bottom < top, or not inside both worlds. An empty area
// succeeds without a call. Source and destination may be the same world.
template <class Pixel>
int32_t IterateWorld(ThreadPool& pool, const EffectWorld* source, const HostRect* area, void* context,
                     PixelFunctionOf<Pixel> pixelFunction, EffectWorld* destination);

// IterateWorld behind the host's signature: start and rowCount are the progress
// range the module announces, so start must be 0 or more and rowCount must be the
// area's row count (bottom - top); anything else is refused with ErrBadHostCall.
template <class Pixel>
int32_t IterateHostCall(ThreadPool& pool, int32_t start, int32_t rowCount, const EffectWorld* source,
                        const HostRect* area, void* context, PixelFunctionOf<Pixel> pixelFunction,
                        EffectWorld* destination);

extern template int32_t IterateWorld<Pixel8>(ThreadPool&, const EffectWorld*, const HostRect*, void*, PixelFunction8,
                                             EffectWorld*);
extern template int32_t IterateWorld<Pixel16>(ThreadPool&, const EffectWorld*, const HostRect*, void*, PixelFunction16,
                                              EffectWorld*);
extern template int32_t IterateWorld<PixelFloat>(ThreadPool&, const EffectWorld*, const HostRect*, void*,
                                                 PixelFunctionFloat, EffectWorld*);
extern template int32_t IterateHostCall<Pixel8>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*,
                                                void*, PixelFunction8, EffectWorld*);
extern template int32_t IterateHostCall<Pixel16>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*,
                                                 void*, PixelFunction16, EffectWorld*);
extern template int32_t IterateHostCall<PixelFloat>(ThreadPool&, int32_t, int32_t, const EffectWorld*, const HostRect*,
                                                    void*, PixelFunctionFloat, EffectWorld*);

}  // namespace velko::sim
