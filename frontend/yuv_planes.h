// 8-bit planar YUV frames (4:2:0, 4:2:2, 4:4:4; limited or full range; the
// BT.601 or BT.709 matrix) to and from the rows of an 8-bit world, so that a
// video's frames cross the pipes in the stream's own layout and the colour
// conversion runs on our threads instead of ffmpeg's one.
//
// Chroma sits as MPEG-2 and H.264 place it by default: on the even luma
// columns, and for 4:2:0 half-way between two luma rows. Upsampling is linear
// between the chroma samples about a pixel; downsampling (-1 2 6 2 -1 across,
// -1 3 3 -1 down, each in eighths or quarters) is the filter that upsampling
// undoes exactly, so frames whose colours fit RGB's range come back from a
// round trip as they went in, to the rounding, and a detail finer than the
// chroma's spacing does not fold back into it. Planes follow each other
// without padding, luma first, chroma sizes rounded up, as ffmpeg's rawvideo
// holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/engine/world.h"

namespace velko::frontend {

struct YuvFormat {
  int chromaShiftX = 1;  // log2 of the luma columns per chroma column
  int chromaShiftY = 1;  // log2 of the luma rows per chroma row
  bool fullRange = false;
  double redWeight = 0.299;  // of luma: BT.601; BT.709 is 0.2126 and 0.0722
  double blueWeight = 0.114;
};

// The format of an ffmpeg pixel format name (yuv420p, yuv422p, yuv444p and
// their yuvj forms) with a stream's matrix and range tags as ffprobe names
// them (empty when unset), when we convert it ourselves; nullopt for every
// other format or matrix. An untagged matrix is BT.601, as swscale takes it; an
// untagged range is full for the yuvj forms, limited otherwise.
std::optional<YuvFormat> PlanarYuvFormat(const std::string& pixelFormat, const std::string& matrix,
                                         const std::string& range);

int32_t ChromaWidth(const YuvFormat& format, int32_t width);
int32_t ChromaHeight(const YuvFormat& format, int32_t height);
// Bytes of one frame: the luma plane and two chroma planes.
size_t YuvFrameBytes(const YuvFormat& format, int32_t width, int32_t height);

// Rows [firstRow, endRow) of an 8-bit world from a frame's planes; alpha opaque.
void YuvToWorldRows(const YuvFormat& format, const uint8_t* planes, const sim::World& world, int32_t firstRow,
                    int32_t endRow);
// Chroma rows [firstChromaRow, endChromaRow) of a frame, and the luma rows
// they cover, from an 8-bit world; alpha is left out.
void WorldToYuvRows(const YuvFormat& format, const sim::World& world, uint8_t* planes, int32_t firstChromaRow,
                    int32_t endChromaRow);

}  // namespace velko::frontend
