// The module's pixel function of a pixel type, for tests and benchmarks written
// once for every depth; a call through it is the call the host makes.
#pragma once

#include "host/records.h"
#include "render/distort_pixel.h"

namespace velko {

template <class Pixel>
inline constexpr PixelFunctionOf<Pixel> DistortPixelOf = DistortPixelFloat;
template <>
inline constexpr PixelFunction8 DistortPixelOf<Pixel8> = DistortPixel8;
template <>
inline constexpr PixelFunction16 DistortPixelOf<Pixel16> = DistortPixel16;

}  // namespace velko
