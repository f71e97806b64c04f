// PNG pictures filtered and deflated on several cores at once. A PNG's pixels
// are one zlib stream, which its library writes on one core; here the rows are
// cut into bands of a fixed size, each band filtered and deflated on its own
// thread with the 32 KiB before it as its dictionary, and the bands' streams
// joined into one (as pigz joins its blocks). The file is a plain PNG: the
// same rows, filters chosen row by row as the library chooses them, a few
// bytes larger at most at the same zlib level (level 1 is deflated by ISA-L's
// igzip instead, far faster for about as many bytes); and, the bands being
// fixed, the same bytes whatever the number of threads.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "frontend/image_io.h"
#include "frontend/output_file.h"
#include "sim/engine/world.h"

namespace velko::frontend {

// What a PNG holds around its pixels: its header and the chunks before and
// after the pixel data, those of OpenImageIO's PNG writer for the picture
// (colour space, ICC profile, resolution, text), none of which depends on the
// size.
struct PngFrame {
  std::array<unsigned char, 13> header{};  // IHDR's data, of a one-pixel picture
  std::vector<unsigned char> before;       // whole chunks between IHDR and the first IDAT
  std::vector<unsigned char> after;        // whole chunks between the last IDAT and IEND
};

// The frame of a whole PNG file's bytes (the writer's one-pixel picture);
// false when they are not a PNG of one header, pixel data and an end.
bool PngFrameOf(std::span<const unsigned char> encoded, PngFrame& frame);

// The frame OpenImageIO's writer gives a picture of colourChannels (1 or 3),
// alpha or not, 8- or 16-bit samples, whose layout says nothing beyond its
// colour space: no attributes, or only oiio:ColorSpace "sRGB" (what the
// library reads from every PNG that names no other) and a pixel aspect of 1,
// written at 0,0 with no display window of its own (the caller's to check).
// False for any other picture: the library makes its frame.
bool OwnPngFrame(const ImageLayout& layout, bool sixteen, PngFrame& frame);

// The frame's sRGB chunk made to give the rendering intent (0 to 3) of a
// picture's layout, where it has one; a frame without the chunk is left as it is.
void SetSrgbIntent(PngFrame& frame, std::optional<unsigned char> intent);

// Writes world (8- or 16-bit) as the PNG of colourChannels (1 or 3) plus alpha
// that frame describes, deflated at level 0 to 9 (zlib's, but igzip's level 1
// for 1) on up to threads threads. Every byte goes through file's checked
// writes. Returns false, having written nothing, when the frame's header does
// not say what these rows are.
bool WritePngInBands(const sim::World& world, const PngFrame& frame, int colourChannels, bool alpha, int level,
                     unsigned threads, OutputFile& file);

}  // namespace velko::frontend
