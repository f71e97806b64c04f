// A 4K PNG read the way velko-apply reads its input (ReadImage), from a file
// in the page cache: 16-bit RGB, its pixel data in IDAT chunks of 8 KiB as
// libpng writes them, and around it
//   plain:            nothing (decoded by the front end alone)
//   text_after:       a tEXt comment after the pixels, as ImageMagick puts it
//   background_text:  also a bKGD chunk before the pixels (the picture
//                     library reads the header, the front end the pixels)
// The first read of each loads the picture library where it needs it; the
// figures are the mean of the reads after.
//
//   velko-bench-png-read [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/image_io.h"

namespace velko::bench {
namespace {

constexpr uint32_t width = 3840, height = 2160;

void Append32(std::string& bytes, uint32_t value) {
  for (const int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>(value >> shift));
}

void AppendChunk(std::string& bytes, const char* type, const std::string& data) {
  Append32(bytes, static_cast<uint32_t>(data.size()));
  const std::string typed = type + data;
  bytes += typed;
  Append32(bytes, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The rows: smooth ramps with a little noise, unfiltered, deflated at level 1.
std::string PixelData() {
  std::string raw;
  raw.reserve(size_t{height} * (width * 6 + 1));
  uint32_t noise = 1;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (uint32_t x = 0; x < width * 3; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const uint32_t sample = (x * 5 + y * 11 + (noise >> 26)) & 0xFFFF;
      raw.push_back(static_cast<char>(sample >> 8));
      raw.push_back(static_cast<char>(sample));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  deflated.resize(size);
  return deflated;
}

std::string PngFile(bool background, bool textAfter) {
  static const std::string pixels = PixelData();
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  Append32(header, width);
  Append32(header, height);
  header += std::string("\x10\x02\0\0\0", 5);  // 16-bit RGB
  AppendChunk(bytes, "IHDR", header);
  if (background) AppendChunk(bytes, "bKGD", std::string(6, '\0'));
  for (size_t at = 0; at < pixels.size(); at += 8192) AppendChunk(bytes, "IDAT", pixels.substr(at, 8192));
  if (textAfter) AppendChunk(bytes, "tEXt", std::string("Comment\0swirled", 15));
  AppendChunk(bytes, "IEND", "");
  return bytes;
}

void Read(benchmark::State& state, bool background, bool textAfter) {
  const std::string path = "/tmp/velko-bench-png-read-" + std::to_string(getpid()) + ".png";
  std::ofstream(path, std::ios::binary) << PngFile(background, textAfter);
  (void)frontend::ReadImage(path, std::nullopt);  // the library loaded, the file in the page cache
  for (auto _ : state) {
    frontend::LoadedImage image = frontend::ReadImage(path, std::nullopt);
    benchmark::DoNotOptimize(image.world.data());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
}

BENCHMARK_CAPTURE(Read, plain, false, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Read, text_after, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Read, background_text, true, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velko::bench

BENCHMARK_MAIN();
