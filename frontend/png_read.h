// PNG pixels decoded here, straight into a world, for the kinds most files
// are: grey, grey and alpha, RGB or RGBA of 8- or 16-bit samples, not
// interlaced, without a transparent colour. The deflated rows are inflated in
// one call (libdeflate, several times faster than zlib's inflate), unfiltered
// and laid out as the world holds them, the same pixels as OpenImageIO's
// reader gives. Everything else (and anything unusual in the file) is left
// to OpenImageIO, which reads the header and the metadata in every case.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/engine/world.h"

namespace velko::frontend {

// What the picture's header, as OpenImageIO read it, says the rows hold.
struct PngRows {
  int32_t width = 0, height = 0;
  int channels = 0;      // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  bool sixteen = false;  // 16-bit samples, else 8-bit
};

enum class PngOutcome {
  Read,      // every pixel of the world is the file's
  NotTaken,  // a kind or a file left to OpenImageIO; the world may hold anything
  Damaged,   // the pixel data is cut short or corrupt (damage says how)
};

struct PngDecoded {
  PngOutcome outcome = PngOutcome::NotTaken;
  std::string damage;
};

// Decodes a whole PNG file's bytes into world, which must be of the rows'
// size and of their depth (8- or 16-bit) and start transparent. The file's
// header must say what rows says, else NotTaken. Only the chunks up to the
// last of the pixel data are looked at; their CRCs are checked. With salvage,
// a damaged file still has the rows that could be read put in the world (the
// rest left as they were), else the world holds anything.
PngDecoded DecodePngPixels(std::span<const unsigned char> file, const PngRows& rows, sim::World& world,
                           bool salvage = false);

// DecodePngPixels on the regular file at path (NotTaken for anything else, or
// a file that cannot be read: OpenImageIO then says why).
PngDecoded ReadPngPixels(const std::string& path, const PngRows& rows, sim::World& world, bool salvage = false);

}  // namespace velko::frontend
