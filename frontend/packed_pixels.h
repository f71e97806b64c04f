// Rows of packed red, green, blue, alpha samples, as ffmpeg's rgba pixel
// formats and frei0r's RGBA8888 frames hold them, to and from the rows of a
// world (alpha, red, green, blue).
#pragma once

#include <cstddef>

namespace velko::frontend {

template <class Pixel>
using SampleOf = decltype(Pixel::alpha);

template <class Pixel>
void UnpackRow(const SampleOf<Pixel>* packed, Pixel* pixels, size_t width) {
  for (size_t x = 0; x < width; ++x, packed += 4) pixels[x] = Pixel{packed[3], packed[0], packed[1], packed[2]};
}

template <class Pixel>
void PackRow(const Pixel* pixels, SampleOf<Pixel>* packed, size_t width) {
  for (size_t x = 0; x < width; ++x, packed += 4) {
    packed[0] = pixels[x].red;
    packed[1] = pixels[x].green;
    packed[2] = pixels[x].blue;
    packed[3] = pixels[x].alpha;
  }
}

}  // namespace velko::frontend
