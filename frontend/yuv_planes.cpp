#include "frontend/yuv_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "host/types.h"

// The conversions' loops are compiled twice on x86-64, for AVX2 as well as for
// SSE2, and the processor's own picked when the program starts: the same
// operations on wider registers, so the same bits either way. Not under
// ThreadSanitizer, whose instrumented pick would run before its runtime starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VELKO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELKO_VECTOR_CLONES
#endif

namespace velko::frontend {
namespace {

// What one frame's planes hold where: luma, then blue and red difference.
struct PlaneLayout {
  size_t lumaBytes = 0;
  size_t chromaBytes = 0;
  int32_t chromaWidth = 0;
  int32_t chromaHeight = 0;
};

PlaneLayout LayoutOf(const YuvFormat& format, int32_t width, int32_t height) {
  PlaneLayout layout;
  layout.chromaWidth = ChromaWidth(format, width);
  layout.chromaHeight = ChromaHeight(format, height);
  layout.lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  layout.chromaBytes = static_cast<size_t>(layout.chromaWidth) * static_cast<size_t>(layout.chromaHeight);
  return layout;
}

// The code scale of luma and of the colour differences, and luma's black.
struct CodeScale {
  float luma;
  float chroma;
  float black;
};

CodeScale ScaleOf(const YuvFormat& format) {
  return format.fullRange ? CodeScale{1.0f, 1.0f, 0.0f} : CodeScale{219.0f / 255.0f, 224.0f / 255.0f, 16.0f};
}

// A code from a value worked out from 8-bit codes (so within a few hundred
// of 0..255, where the conversion to int is defined): rounded, then clamped,
// in an order loops turn into vector code.
int32_t RoundedCode(float value) { return std::clamp(static_cast<int32_t>(value + 0.5f), 0, 255); }

// Each pixel's four bytes, alpha first in memory, are read and written in the
// world's row as one little-endian word (a memcpy of four bytes, one load or
// store), which loops turn into vector code where the bytes one by one would
// not be.
static_assert(std::endian::native == std::endian::little && sizeof(Pixel8) == 4);
constexpr int redShift = 8;
constexpr int greenShift = 16;
constexpr int blueShift = 24;

// Chroma of one luma row at the chroma's columns, as differences from 128:
// linear between the two chroma rows about it (4:2:0), the nearer weighing 3/4.
VELKO_VECTOR_CLONES void ChromaRowAbout(const YuvFormat& format, const PlaneLayout& layout, const uint8_t* plane,
                                        int32_t y, float* differences) {
  const size_t width = static_cast<size_t>(layout.chromaWidth);
  if (format.chromaShiftY == 0) {
    const uint8_t* row = plane + static_cast<size_t>(y) * width;
    for (size_t x = 0; x < width; ++x) differences[x] = static_cast<float>(row[x]) - 128.0f;
    return;
  }
  const int32_t own = y >> 1;
  const int32_t other = std::clamp((y & 1) != 0 ? own + 1 : own - 1, 0, layout.chromaHeight - 1);
  const uint8_t* near = plane + static_cast<size_t>(own) * width;
  const uint8_t* far = plane + static_cast<size_t>(other) * width;
  for (size_t x = 0; x < width; ++x) {
    differences[x] = 0.75f * static_cast<float>(near[x]) + 0.25f * static_cast<float>(far[x]) - 128.0f;
  }
}

// Chroma columns to luma columns: co-sited on the even ones, the mean of the
// two about an odd one.
VELKO_VECTOR_CLONES void WidenChroma(const YuvFormat& format, size_t chromaWidth, const float* chroma, float* row,
                                     size_t width) {
  if (format.chromaShiftX == 0) {
    std::copy(chroma, chroma + width, row);
    return;
  }
  const size_t pairs = width / 2;  // columns 2i and 2i + 1 with both chroma samples there
  const size_t inner = std::min(pairs, chromaWidth - 1);
  for (size_t i = 0; i < inner; ++i) {
    row[2 * i] = chroma[i];
    row[2 * i + 1] = 0.5f * (chroma[i] + chroma[i + 1]);
  }
  for (size_t x = 2 * inner; x < width; ++x) row[x] = chroma[std::min(x / 2, chromaWidth - 1)];
}

// Chroma narrowed to its columns by -1 2 6 2 -1 (in eighths) about each even
// column, the row's ends repeated.
VELKO_VECTOR_CLONES void NarrowChroma(const float* full, size_t width, float* chroma, size_t chromaWidth) {
  auto at = [&](size_t x, int offset) {
    const int64_t column = std::clamp<int64_t>(static_cast<int64_t>(x) + offset, 0, static_cast<int64_t>(width) - 1);
    return full[column];
  };
  auto edge = [&](size_t i) {
    const size_t centre = 2 * i;
    return 0.75f * full[centre] + 0.25f * (at(centre, -1) + at(centre, 1)) - 0.125f * (at(centre, -2) + at(centre, 2));
  };
  // Columns 1 .. whose taps all lie inside the row.
  const size_t innerEnd = width >= 3 ? std::min(chromaWidth, (width - 3) / 2 + 1) : 0;
  if (chromaWidth > 0) chroma[0] = edge(0);
  for (size_t i = 1; i < innerEnd; ++i) {
    const float* centre = full + 2 * i;
    chroma[i] = 0.75f * centre[0] + 0.25f * (centre[-1] + centre[1]) - 0.125f * (centre[-2] + centre[2]);
  }
  for (size_t i = std::max<size_t>(innerEnd, 1); i < chromaWidth; ++i) chroma[i] = edge(i);
}

// Chroma codes from differences, about 128.
VELKO_VECTOR_CLONES void ChromaCodes(const float* differences, size_t width, uint8_t* codes) {
  for (size_t x = 0; x < width; ++x) codes[x] = static_cast<uint8_t>(RoundedCode(128.0f + differences[x]));
}

// 4:2:0's chroma row from the narrowed chroma of its four luma rows, -1 3 3 -1 in quarters.
VELKO_VECTOR_CLONES void ChromaCodesOfFourRows(const float* const rows[4], size_t width, uint8_t* codes) {
  const float* first = rows[0];
  const float* second = rows[1];
  const float* third = rows[2];
  const float* fourth = rows[3];
  for (size_t x = 0; x < width; ++x) {
    const float difference = -0.25f * first[x] + 0.75f * second[x] + 0.75f * third[x] + -0.25f * fourth[x];
    codes[x] = static_cast<uint8_t>(RoundedCode(128.0f + difference));
  }
}

// The same from the first two rows, -1 3 in halves.
VELKO_VECTOR_CLONES void ChromaCodesOfTwoRows(const float* const rows[4], size_t width, uint8_t* codes) {
  const float* first = rows[0];
  const float* second = rows[1];
  for (size_t x = 0; x < width; ++x) {
    const float difference = -0.5f * first[x] + 1.5f * second[x];
    codes[x] = static_cast<uint8_t>(RoundedCode(128.0f + difference));
  }
}

}  // namespace

std::optional<YuvFormat> PlanarYuvFormat(const std::string& pixelFormat, const std::string& matrix,
                                         const std::string& range) {
  YuvFormat format;
  if (pixelFormat.rfind("yuv", 0) != 0) return std::nullopt;
  const bool fullRangeName = pixelFormat.rfind("yuvj", 0) == 0;
  const std::string chroma = pixelFormat.substr(fullRangeName ? 4 : 3);
  if (chroma == "420p") {
    format.chromaShiftX = format.chromaShiftY = 1;
  } else if (chroma == "422p") {
    format.chromaShiftX = 1;
    format.chromaShiftY = 0;
  } else if (chroma == "444p") {
    format.chromaShiftX = format.chromaShiftY = 0;
  } else {
    return std::nullopt;
  }
  if (matrix == "bt709") {
    format.redWeight = 0.2126;
    format.blueWeight = 0.0722;
  } else if (!matrix.empty() && matrix != "smpte170m" && matrix != "bt470bg") {
    return std::nullopt;
  }
  if (range == "pc") {
    format.fullRange = true;
  } else if (range == "tv") {
    format.fullRange = false;
  } else if (range.empty()) {
    format.fullRange = fullRangeName;
  } else {
    return std::nullopt;
  }
  return format;
}

int32_t ChromaWidth(const YuvFormat& format, int32_t width) {
  return static_cast<int32_t>((int64_t{width} + (1 << format.chromaShiftX) - 1) >> format.chromaShiftX);
}

int32_t ChromaHeight(const YuvFormat& format, int32_t height) {
  return static_cast<int32_t>((int64_t{height} + (1 << format.chromaShiftY) - 1) >> format.chromaShiftY);
}

size_t YuvFrameBytes(const YuvFormat& format, int32_t width, int32_t height) {
  const PlaneLayout layout = LayoutOf(format, width, height);
  return layout.lumaBytes + 2 * layout.chromaBytes;
}

VELKO_VECTOR_CLONES void YuvToWorldRows(const YuvFormat& format, const uint8_t* planes, const sim::World& world,
                                        int32_t firstRow, int32_t endRow) {
  const PlaneLayout layout = LayoutOf(format, world.width(), world.height());
  const size_t width = static_cast<size_t>(world.width());
  const uint8_t* bluePlane = planes + layout.lumaBytes;
  const uint8_t* redPlane = bluePlane + layout.chromaBytes;
  const CodeScale scale = ScaleOf(format);
  const float kr = static_cast<float>(format.redWeight);
  const float kb = static_cast<float>(format.blueWeight);
  const float kg = 1.0f - kr - kb;
  const float lumaGain = 1.0f / scale.luma;
  const float redOfRed = 2.0f * (1.0f - kr) / scale.chroma;
  const float blueOfBlue = 2.0f * (1.0f - kb) / scale.chroma;
  const float greenOfRed = redOfRed * kr / kg;
  const float greenOfBlue = blueOfBlue * kb / kg;
  const size_t chromaWidth = static_cast<size_t>(layout.chromaWidth);
  std::vector<float> chroma(chromaWidth);
  std::vector<float> blue(width);
  std::vector<float> red(width);
  for (int32_t y = firstRow; y < endRow; ++y) {
    ChromaRowAbout(format, layout, bluePlane, y, chroma.data());
    WidenChroma(format, chromaWidth, chroma.data(), blue.data(), width);
    ChromaRowAbout(format, layout, redPlane, y, chroma.data());
    WidenChroma(format, chromaWidth, chroma.data(), red.data(), width);
    const uint8_t* luma = planes + static_cast<size_t>(y) * width;
    std::byte* pixelBytes = reinterpret_cast<std::byte*>(world.row<Pixel8>(y));
    // A colour beyond 0..255 (chroma from a neighbour of another colour, or
    // codes outside the range) clips channel by channel: of the ways tried
    // (moving it towards the grey of its luma was the other), the round trip
    // through RGB comes closest to the source.
    for (size_t x = 0; x < width; ++x) {
      const float level = (static_cast<float>(luma[x]) - scale.black) * lumaGain;
      const int32_t r = RoundedCode(level + redOfRed * red[x]);
      const int32_t g = RoundedCode(level - greenOfRed * red[x] - greenOfBlue * blue[x]);
      const int32_t b = RoundedCode(level + blueOfBlue * blue[x]);
      const uint32_t word = 255u | static_cast<uint32_t>(r) << redShift | static_cast<uint32_t>(g) << greenShift |
                            static_cast<uint32_t>(b) << blueShift;
      std::memcpy(pixelBytes + 4 * x, &word, sizeof word);
    }
  }
}

VELKO_VECTOR_CLONES void WorldToYuvRows(const YuvFormat& format, const sim::World& world, uint8_t* planes,
                                        int32_t firstChromaRow, int32_t endChromaRow) {
  const PlaneLayout layout = LayoutOf(format, world.width(), world.height());
  const size_t width = static_cast<size_t>(world.width());
  const size_t chromaWidth = static_cast<size_t>(layout.chromaWidth);
  uint8_t* bluePlane = planes + layout.lumaBytes;
  uint8_t* redPlane = bluePlane + layout.chromaBytes;
  const CodeScale scale = ScaleOf(format);
  const float kr = static_cast<float>(format.redWeight);
  const float kb = static_cast<float>(format.blueWeight);
  const float kg = 1.0f - kr - kb;
  const float blueGain = scale.chroma / (2.0f * (1.0f - kb));
  const float redGain = scale.chroma / (2.0f * (1.0f - kr));
  const int32_t lastRow = world.height() - 1;
  const bool verticalChroma = format.chromaShiftY != 0;
  // The luma rows the band's chroma weighs: 4:2:0's chroma row j weighs rows
  // 2j - 1 to 2j + 2 (-1 3 3 -1), the picture's edge rows repeated; otherwise
  // chroma row j is luma row j's.
  const int32_t firstLuma = verticalChroma ? std::max(2 * firstChromaRow - 1, 0) : firstChromaRow;
  const int32_t endLuma = verticalChroma ? std::min(2 * endChromaRow + 1, lastRow + 1) : endChromaRow;
  const int32_t ownFirst = firstChromaRow << format.chromaShiftY;
  const int32_t ownEnd = std::min(endChromaRow << format.chromaShiftY, lastRow + 1);
  // One pass over those rows. A 4:2:0 chroma row is made as soon as its last
  // luma row is narrowed, from the last four rows' chroma kept in a ring.
  constexpr size_t ringRows = 4;
  std::vector<float> narrowBlue((verticalChroma ? ringRows : 1) * chromaWidth);
  std::vector<float> narrowRed(narrowBlue.size());
  std::vector<float> fullBlue(width);
  std::vector<float> fullRed(width);
  std::vector<uint8_t> unusedLuma(width);  // of the rows only the band's chroma weighs
  int32_t nextChroma = firstChromaRow;
  for (int32_t y = firstLuma; y < endLuma; ++y) {
    const std::byte* pixelBytes = reinterpret_cast<const std::byte*>(world.row<Pixel8>(y));
    const bool ownRow = y >= ownFirst && y < ownEnd;
    uint8_t* luma = ownRow ? planes + static_cast<size_t>(y) * width : unusedLuma.data();
    for (size_t x = 0; x < width; ++x) {
      uint32_t word;
      std::memcpy(&word, pixelBytes + 4 * x, sizeof word);
      const float r = static_cast<float>(word >> redShift & 255u);
      const float g = static_cast<float>(word >> greenShift & 255u);
      const float b = static_cast<float>(word >> blueShift);
      const float level = kr * r + kg * g + kb * b;
      luma[x] = static_cast<uint8_t>(RoundedCode(scale.black + scale.luma * level));
      fullBlue[x] = blueGain * (b - level);
      fullRed[x] = redGain * (r - level);
    }
    const size_t ringRow = verticalChroma ? static_cast<size_t>(y) % ringRows * chromaWidth : 0;
    float* blue = narrowBlue.data() + ringRow;
    float* red = narrowRed.data() + ringRow;
    if (format.chromaShiftX == 0) {
      std::copy(fullBlue.begin(), fullBlue.end(), blue);
      std::copy(fullRed.begin(), fullRed.end(), red);
    } else {
      NarrowChroma(fullBlue.data(), width, blue, chromaWidth);
      NarrowChroma(fullRed.data(), width, red, chromaWidth);
    }
    if (!verticalChroma) {
      // The row's own chroma, as it is.
      ChromaCodes(blue, chromaWidth, bluePlane + static_cast<size_t>(y) * chromaWidth);
      ChromaCodes(red, chromaWidth, redPlane + static_cast<size_t>(y) * chromaWidth);
      continue;
    }
    for (; nextChroma < endChromaRow && std::min(2 * nextChroma + 2, lastRow) <= y; ++nextChroma) {
      const int32_t centre = 2 * nextChroma;
      const float* blueRows[ringRows];
      const float* redRows[ringRows];
      for (int32_t tap = 0; tap < static_cast<int32_t>(ringRows); ++tap) {
        const size_t at = static_cast<size_t>(std::clamp(centre - 1 + tap, 0, lastRow)) % ringRows * chromaWidth;
        blueRows[tap] = narrowBlue.data() + at;
        redRows[tap] = narrowRed.data() + at;
      }
      uint8_t* blueRow = bluePlane + static_cast<size_t>(nextChroma) * chromaWidth;
      uint8_t* redRow = redPlane + static_cast<size_t>(nextChroma) * chromaWidth;
      if (centre == lastRow && centre > 0) {
        // The last chroma row of an odd height has one luma row: upsampling
        // gives the rows it lacks that row's own chroma, which -1 3 from the
        // two rows above, in halves, recovers.
        ChromaCodesOfTwoRows(blueRows, chromaWidth, blueRow);
        ChromaCodesOfTwoRows(redRows, chromaWidth, redRow);
      } else {
        ChromaCodesOfFourRows(blueRows, chromaWidth, blueRow);
        ChromaCodesOfFourRows(redRows, chromaWidth, redRow);
      }
    }
  }
}

}  // namespace velko::frontend
