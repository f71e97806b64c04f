// 8-bit planar YUV frames to and from worlds: where chroma sits, and that
// downsampling undoes upsampling.
#include "frontend/yuv_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "host/types.h"

namespace velko::frontend {
namespace {

YuvFormat FormatOf(const char* pixelFormat, const char* matrix = "", const char* range = "") {
  const std::optional<YuvFormat> format = PlanarYuvFormat(pixelFormat, matrix, range);
  EXPECT_TRUE(format.has_value()) << pixelFormat << " " << matrix << " " << range;
  return format.value_or(YuvFormat{});
}

TEST(YuvPlanes, FormatsWeConvertAndTheRest) {
  EXPECT_TRUE(FormatOf("yuvj420p").fullRange);
  EXPECT_FALSE(FormatOf("yuvj420p", "", "tv").fullRange);
  EXPECT_TRUE(FormatOf("yuv444p", "", "pc").fullRange);
  EXPECT_FALSE(FormatOf("yuv422p").fullRange);
  EXPECT_DOUBLE_EQ(FormatOf("yuv420p").redWeight, 0.299);  // untagged: BT.601, as swscale reads it
  EXPECT_DOUBLE_EQ(FormatOf("yuv420p", "bt709").redWeight, 0.2126);
  EXPECT_DOUBLE_EQ(FormatOf("yuv420p", "bt470bg").blueWeight, 0.114);
  EXPECT_EQ(FormatOf("yuv422p").chromaShiftY, 0);
  for (const char* other : {"yuva420p", "yuv420p10le", "yuv411p", "nv12", "rgb24", "yu", ""}) {
    EXPECT_FALSE(PlanarYuvFormat(other, "", "")) << other;
  }
  for (const char* matrix : {"bt2020nc", "smpte240m", "fcc", "gbr"}) {
    EXPECT_FALSE(PlanarYuvFormat("yuv420p", matrix, "")) << matrix;
  }
  const YuvFormat format = FormatOf("yuv420p");
  EXPECT_EQ(ChromaWidth(format, 7), 4);
  EXPECT_EQ(ChromaHeight(format, 5), 3);
  EXPECT_EQ(YuvFrameBytes(format, 7, 5), size_t{7 * 5 + 2 * 4 * 3});
}

// Chroma sits on the even columns and, for 4:2:0, half-way between rows 2j
// and 2j+1; a pixel's chroma is linear between the samples about it. Here in
// full-range BT.601 with grey luma, where red minus green is linear in Cr.
TEST(YuvPlanes, ChromaIsInterpolatedFromWhereItSits) {
  const YuvFormat format = FormatOf("yuvj420p");
  constexpr int32_t width = 5;
  constexpr int32_t height = 6;
  const int32_t chromaWidth = ChromaWidth(format, width);
  const int32_t chromaHeight = ChromaHeight(format, height);
  std::vector<uint8_t> planes(YuvFrameBytes(format, width, height), 128);
  uint8_t* red = planes.data() + width * height + chromaWidth * chromaHeight;
  const double chromaRed[3][3] = {{128, 160, 128}, {96, 128, 160}, {128, 128, 96}};
  for (int32_t j = 0; j < chromaHeight; ++j) {
    for (int32_t i = 0; i < chromaWidth; ++i) red[j * chromaWidth + i] = static_cast<uint8_t>(chromaRed[j][i]);
  }
  sim::World world(width, height, sim::PixelDepth::Eight);
  YuvToWorldRows(format, planes.data(), world, 0, height);
  for (int32_t y = 0; y < height; ++y) {
    // The chroma row above or at this row's place, and how far past it.
    const double place = std::clamp((y - 0.5) / 2.0, 0.0, chromaHeight - 1.0);
    const int32_t row = std::min(static_cast<int32_t>(place), chromaHeight - 2);
    const double down = place - row;
    for (int32_t x = 0; x < width; ++x) {
      const double across = std::min(x / 2.0, chromaWidth - 1.0);
      const int32_t column = std::min(static_cast<int32_t>(across), chromaWidth - 2);
      const double right = across - column;
      auto at = [&](int32_t j, int32_t i) { return chromaRed[j][i]; };
      const double cr = (1 - down) * ((1 - right) * at(row, column) + right * at(row, column + 1)) +
                        down * ((1 - right) * at(row + 1, column) + right * at(row + 1, column + 1));
      const Pixel8 pixel = world.at<Pixel8>(x, y);
      // Cr moves red by 1.402 and green by -0.714136 per code (BT.601, full range).
      const double expected = (1.402 + 0.714136) * (cr - 128);
      EXPECT_NEAR(pixel.red - pixel.green, expected, 1.01) << x << "," << y;
      EXPECT_EQ(pixel.alpha, 255);
    }
  }
}

// Any frame whose colours fit RGB's range comes back from the world as it
// went in, within a code (the world's RGB is rounded), whatever its chroma
// does from sample to sample: downsampling undoes upsampling exactly, edges
// and odd sizes included.
TEST(YuvPlanes, DownsamplingUndoesUpsampling) {
  std::mt19937 random(7);
  for (const char* pixelFormat : {"yuv420p", "yuv422p", "yuv444p", "yuvj420p"}) {
    for (const auto& [width, height] : {std::pair{7, 5}, std::pair{8, 6}, std::pair{1, 1}, std::pair{2, 3}}) {
      const YuvFormat format = FormatOf(pixelFormat, "bt709");
      const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
      std::vector<uint8_t> planes(YuvFrameBytes(format, width, height));
      // Mid-grey luma and chroma within 24 codes of grey stay inside RGB's range.
      std::uniform_int_distribution<int> luma(100, 150);
      std::uniform_int_distribution<int> chroma(104, 152);
      for (size_t i = 0; i < planes.size(); ++i)
        planes[i] = static_cast<uint8_t>(i < lumaSize ? luma(random) : chroma(random));
      sim::World world(width, height, sim::PixelDepth::Eight);
      YuvToWorldRows(format, planes.data(), world, 0, height);
      std::vector<uint8_t> back(planes.size());
      // In two bands, as the pool cuts them.
      const int32_t chromaRows = ChromaHeight(format, height);
      WorldToYuvRows(format, world, back.data(), 0, chromaRows / 2);
      WorldToYuvRows(format, world, back.data(), chromaRows / 2, chromaRows);
      for (size_t i = 0; i < planes.size(); ++i) {
        EXPECT_LE(std::abs(back[i] - planes[i]), 1) << pixelFormat << " " << width << "x" << height << " sample " << i;
      }
    }
  }
}

// The pool cuts a frame into bands of chroma rows anywhere; each band weighs
// the luma rows about its edges itself, so any cut gives the same planes as
// the whole frame in one band, byte for byte, edge rows and odd sizes included.
TEST(YuvPlanes, AnyBandsGiveTheWholeFramesPlanes) {
  std::mt19937 random(3);
  for (const char* pixelFormat : {"yuv420p", "yuv422p", "yuv444p"}) {
    for (const auto& [width, height] : {std::pair{9, 7}, std::pair{16, 12}, std::pair{3, 1}, std::pair{5, 2}}) {
      const YuvFormat format = FormatOf(pixelFormat);
      sim::World world(width, height, sim::PixelDepth::Eight, 8);
      std::uniform_int_distribution<int> code(0, 255);
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
          world.at<Pixel8>(x, y) = Pixel8{255, static_cast<uint8_t>(code(random)), static_cast<uint8_t>(code(random)),
                                          static_cast<uint8_t>(code(random))};
        }
      }
      const int32_t chromaRows = ChromaHeight(format, height);
      std::vector<uint8_t> whole(YuvFrameBytes(format, width, height));
      WorldToYuvRows(format, world, whole.data(), 0, chromaRows);
      for (int32_t band = 1; band <= 3; ++band) {
        std::vector<uint8_t> banded(whole.size());
        for (int32_t first = 0; first < chromaRows; first += band) {
          WorldToYuvRows(format, world, banded.data(), first, std::min(first + band, chromaRows));
        }
        EXPECT_EQ(banded, whole) << pixelFormat << " " << width << "x" << height << " in bands of " << band;
      }
    }
  }
}

}  // namespace
}  // namespace velko::frontend
