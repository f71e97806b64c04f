// The per-pixel distortion, handed to the host's iteration with a RenderInfoOf
// of its depth as context. Unaffected pixels are copied byte for byte without a
// host call; an affected pixel is filled by the area sampler from the rotated
// source point, and the sampler's code is the result. Safe to call for many
// pixels at once: only the call's own storage and output pixel are written.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace velko {

int32_t DistortPixel8(void* context, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
int32_t DistortPixel16(void* context, int32_t x, int32_t y, Pixel16* in, Pixel16* out);
int32_t DistortPixelFloat(void* context, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out);

}  // namespace velko
