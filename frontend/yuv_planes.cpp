#include "frontend/yuv_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "host/types.h"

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

// A world row as words, and back: each pixel's four bytes, alpha first in
// memory, are one little-endian word, which loops turn into vector code where
// the bytes one by one would not be.
static_assert(std::endian::native == std::endian::little && sizeof(Pixel8) == 4);
constexpr int redShift = 8;
constexpr int greenShift = 16;
constexpr int blueShift = 24;

// Chroma of one luma row at the chroma's columns, as differences from 128:
// linear between the two chroma rows about it (4:2:0), the nearer weighing 3/4.
void ChromaRowAbout(const YuvFormat& format, const PlaneLayout& layout, const uint8_t* plane, int32_t y,
                    float* differences) {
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
void WidenChroma(const YuvFormat& format, size_t chromaWidth, const float* chroma, float* row, size_t width) {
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
void NarrowChroma(const float* full, size_t width, float* chroma, size_t chromaWidth) {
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

void YuvToWorldRows(const YuvFormat& format, const uint8_t* planes, const sim::World& world, int32_t firstRow,
                    int32_t endRow) {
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
  std::vector<uint32_t> words(width);
  for (int32_t y = firstRow; y < endRow; ++y) {
    ChromaRowAbout(format, layout, bluePlane, y, chroma.data());
    WidenChroma(format, chromaWidth, chroma.data(), blue.data(), width);
    ChromaRowAbout(format, layout, redPlane, y, chroma.data());
    WidenChroma(format, chromaWidth, chroma.data(), red.data(), width);
    const uint8_t* luma = planes + static_cast<size_t>(y) * width;
    // A colour beyond 0..255 (chroma from a neighbour of another colour, or
    // codes outside the range) clips channel by channel: of the ways tried
    // (moving it towards the grey of its luma was the other), the round trip
    // through RGB comes closest to the source.
    for (size_t x = 0; x < width; ++x) {
      const float level = (static_cast<float>(luma[x]) - scale.black) * lumaGain;
      const int32_t r = RoundedCode(level + redOfRed * red[x]);
      const int32_t g = RoundedCode(level - greenOfRed * red[x] - greenOfBlue * blue[x]);
      const int32_t b = RoundedCode(level + blueOfBlue * blue[x]);
      words[x] = 255u | static_cast<uint32_t>(r) << redShift | static_cast<uint32_t>(g) << greenShift |
                 static_cast<uint32_t>(b) << blueShift;
    }
    std::memcpy(world.row<Pixel8>(y), words.data(), width * sizeof(uint32_t));
  }
}

void WorldToYuvRows(const YuvFormat& format, const sim::World& world, uint8_t* planes, int32_t firstChromaRow,
                    int32_t endChromaRow) {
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
  const int32_t rowsPerChroma = 1 << format.chromaShiftY;
  const int32_t lastRow = world.height() - 1;
  // The luma rows each chroma row weighs: -1 3 3 -1 about its place for 4:2:0.
  // The last chroma row of an odd height has one luma row: upsampling gives
  // the rows it lacks that row's own chroma, which -1 3 from the two rows
  // above, in halves, recovers.
  constexpr int32_t maxTaps = 4;
  const int32_t taps = format.chromaShiftY == 0 ? 1 : maxTaps;
  const int32_t firstTap = format.chromaShiftY == 0 ? 0 : -1;
  constexpr float middleWeights[maxTaps] = {-0.25f, 0.75f, 0.75f, -0.25f};
  constexpr float lastOddWeights[maxTaps] = {-0.5f, 1.5f, 0.0f, 0.0f};
  constexpr float oneWeight[maxTaps] = {1.0f, 0.0f, 0.0f, 0.0f};

  // Every luma row the band's chroma weighs, each row's chroma narrowed once.
  const int32_t firstLuma = std::max(firstChromaRow * rowsPerChroma + firstTap, 0);
  const int32_t endLuma = std::min((endChromaRow - 1) * rowsPerChroma + firstTap + taps, lastRow + 1);
  const int32_t ownFirst = firstChromaRow * rowsPerChroma;
  const int32_t ownEnd = std::min(endChromaRow * rowsPerChroma, lastRow + 1);
  const size_t cachedRows = static_cast<size_t>(std::max(endLuma - firstLuma, 0));
  std::vector<float> narrowBlue(cachedRows * chromaWidth);
  std::vector<float> narrowRed(cachedRows * chromaWidth);
  std::vector<uint32_t> words(width);
  std::vector<float> fullBlue(width);
  std::vector<float> fullRed(width);
  for (int32_t y = firstLuma; y < endLuma; ++y) {
    std::memcpy(words.data(), world.row<Pixel8>(y), width * sizeof(uint32_t));
    const bool ownRow = y >= ownFirst && y < ownEnd;
    uint8_t* luma = planes + static_cast<size_t>(y) * width;
    for (size_t x = 0; x < width; ++x) {
      const float r = static_cast<float>(words[x] >> redShift & 255u);
      const float g = static_cast<float>(words[x] >> greenShift & 255u);
      const float b = static_cast<float>(words[x] >> blueShift);
      const float level = kr * r + kg * g + kb * b;
      if (ownRow) luma[x] = static_cast<uint8_t>(RoundedCode(scale.black + scale.luma * level));
      fullBlue[x] = blueGain * (b - level);
      fullRed[x] = redGain * (r - level);
    }
    const size_t cached = static_cast<size_t>(y - firstLuma) * chromaWidth;
    if (format.chromaShiftX == 0) {
      std::copy(fullBlue.begin(), fullBlue.end(), narrowBlue.begin() + static_cast<ptrdiff_t>(cached));
      std::copy(fullRed.begin(), fullRed.end(), narrowRed.begin() + static_cast<ptrdiff_t>(cached));
    } else {
      NarrowChroma(fullBlue.data(), width, narrowBlue.data() + cached, chromaWidth);
      NarrowChroma(fullRed.data(), width, narrowRed.data() + cached, chromaWidth);
    }
  }
  for (int32_t chromaRow = firstChromaRow; chromaRow < endChromaRow; ++chromaRow) {
    const int32_t centre = chromaRow * rowsPerChroma;
    const float* weights = taps == 1 ? oneWeight : centre == lastRow && centre > 0 ? lastOddWeights : middleWeights;
    const float* blueRows[maxTaps];
    const float* redRows[maxTaps];
    for (int32_t tap = 0; tap < maxTaps; ++tap) {
      const int32_t y = std::clamp(centre + firstTap + std::min(tap, taps - 1), firstLuma, endLuma - 1);
      const size_t cached = static_cast<size_t>(y - firstLuma) * chromaWidth;
      blueRows[tap] = narrowBlue.data() + cached;
      redRows[tap] = narrowRed.data() + cached;
    }
    uint8_t* blueRow = bluePlane + static_cast<size_t>(chromaRow) * chromaWidth;
    uint8_t* redRow = redPlane + static_cast<size_t>(chromaRow) * chromaWidth;
    for (size_t x = 0; x < chromaWidth; ++x) {
      const float blue = weights[0] * blueRows[0][x] + weights[1] * blueRows[1][x] + weights[2] * blueRows[2][x] +
                         weights[3] * blueRows[3][x];
      const float red = weights[0] * redRows[0][x] + weights[1] * redRows[1][x] + weights[2] * redRows[2][x] +
                        weights[3] * redRows[3][x];
      blueRow[x] = static_cast<uint8_t>(RoundedCode(128.0f + blue));
      redRow[x] = static_cast<uint8_t>(RoundedCode(128.0f + red));
    }
  }
}

}  // namespace velko::frontend
