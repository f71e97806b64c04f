// Writes the stand-in's built-in test pattern as raw frames for the peer
// benchmarks: pattern-WxH-D.rgba, four channels in the order red, green, blue,
// alpha, little-endian uint8, uint16 or float32 by depth D (8, 16, 32), no header.
//
//   velko-bench-pattern --out DIR [--size 1920x1080 ...] [--depth 8 ...]
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"

namespace velko::bench {
namespace {

// One row in RGBA order; the stand-in keeps ARGB.
template <class Pixel>
void AppendRowRgba(const Pixel* row, int32_t width, std::vector<Pixel>& rgba) {
  for (int32_t x = 0; x < width; ++x) {
    const Pixel& pixel = row[x];
    // Pixel's members are alpha, red, green, blue; written back in RGBA order.
    rgba.push_back(Pixel{pixel.red, pixel.green, pixel.blue, pixel.alpha});
  }
}

template <class Pixel>
bool WriteFrame(const sim::World& world, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::vector<Pixel> rgba;
  rgba.reserve(static_cast<size_t>(world.width()));
  for (int32_t y = 0; y < world.height() && file; ++y) {
    rgba.clear();
    AppendRowRgba(world.row<Pixel>(y), world.width(), rgba);
    file.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size() * sizeof(Pixel)));
  }
  return static_cast<bool>(file.flush());
}

bool WritePattern(int32_t width, int32_t height, int depthBits, const std::string& folder) {
  const std::string path = folder + "/pattern-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                           std::to_string(depthBits) + ".rgba";
  const auto depth = static_cast<sim::PixelDepth>(depthBits);
  const sim::World world = sim::MakeTestPattern(width, height, depth);
  const bool written = sim::WithPixelType(depth, [&](auto pixel) { return WriteFrame<decltype(pixel)>(world, path); });
  if (!written) std::fprintf(stderr, "velko-bench-pattern: cannot write %s\n", path.c_str());
  return written;
}

}  // namespace
}  // namespace velko::bench

int main(int argc, char** argv) {
  CLI::App app{"Writes the built-in test pattern as raw RGBA frames for the peer benchmarks."};
  std::string folder;
  std::vector<std::string> sizes{"1920x1080", "3840x2160"};
  std::vector<int> depths{8, 16, 32};
  app.add_option("--out", folder, "folder to write into")->required()->check(CLI::ExistingDirectory);
  app.add_option("--size", sizes, "frame sizes, WIDTHxHEIGHT");
  app.add_option("--depth", depths, "bits per channel: 8, 16 or 32 (float)")->check(CLI::IsMember({8, 16, 32}));
  CLI11_PARSE(app, argc, argv);

  for (const std::string& size : sizes) {
    int width = 0;
    int height = 0;
    char end = '\0';
    if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &end) != 2 || width <= 0 || height <= 0) {
      std::fprintf(stderr, "velko-bench-pattern: bad size %s\n", size.c_str());
      return 2;
    }
    for (const int depth : depths) {
      if (!velko::bench::WritePattern(width, height, depth, folder)) return 1;
    }
  }
  return 0;
}
