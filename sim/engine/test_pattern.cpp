/*
 * Computes a picture from pixel coordinates and the world's size alone, then stores it in
 * whichever pixel type the world holds. DrawTestPattern turns the run-time depth into a type, Draw
 * walks the rows, PatternAt gives each pixel straight colour in doubles, and Encode converts that
 * to the channel type last, so the pattern's geometry and colours are defined once for all depths.
 */
#include "sim/engine/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace velko::sim {
namespace {

constexpr int32_t CheckerCell = 16;
constexpr int32_t LineSpacing = 8;
constexpr int32_t DiscRadius = 12;
constexpr int32_t DiscCentre = 20;
constexpr int32_t BandTop = 40;
constexpr int32_t BandBottom = 48;

struct Colour {
  double alpha, red, green, blue;  // 0..1, straight
};

// Layers apply in order: white lines replace the whole colour, while the disc and the band change
// only alpha, so the lines and gradient remain as colour beneath them.
Colour PatternAt(int32_t x, int32_t y, int32_t width, int32_t height) {
  // A world one pixel wide would divide by zero here.
  const double across = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
  const double down = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
  const bool lightCell = ((x / CheckerCell) + (y / CheckerCell)) % 2 == 0;
  const double level = lightCell ? 0.75 : 0.25;
  Colour colour{1.0, 0.5 * level + 0.5 * across, level, 0.5 * level + 0.5 * down};
  if (x % LineSpacing == 0 || y % LineSpacing == 0 || x == y) colour = Colour{1.0, 1.0, 1.0, 1.0};
  const int64_t dx = x - DiscCentre;
  const int64_t dy = y - DiscCentre;
  if (dx * dx + dy * dy <= int64_t{DiscRadius} * DiscRadius) colour.alpha = 0.0;
  if (y >= BandTop && y < BandBottom && x < width / 2) colour.alpha = 0.5;
  return colour;
}

// Integer channels round halves away from zero: the band's alpha of 0.5 becomes 128 in 8 bits
// (127.5 rounded).
template <class Channel>
Channel Encode(double value, double white) {
  if constexpr (std::is_floating_point_v<Channel>) {
    return static_cast<Channel>(value);
  } else {
    return static_cast<Channel>(std::lround(std::clamp(value, 0.0, 1.0) * white));
  }
}

template <class Pixel>
void Draw(World& world) {
  using Channel = ChannelOf<Pixel>;
  constexpr double white = PixelTraits<Pixel>::white;
  for (int32_t y = 0; y < world.height(); ++y) {
    Pixel* row = world.row<Pixel>(y);
    for (int32_t x = 0; x < world.width(); ++x) {
      const Colour colour = PatternAt(x, y, world.width(), world.height());
      row[x] = Pixel{Encode<Channel>(colour.alpha, white), Encode<Channel>(colour.red, white),
                     Encode<Channel>(colour.green, white), Encode<Channel>(colour.blue, white)};
    }
  }
}

}  // namespace

void DrawTestPattern(World& world) {
  WithPixelType(world.depth(), [&](auto pixel) { Draw<decltype(pixel)>(world); });
}

World MakeTestPattern(int32_t width, int32_t height, PixelDepth depth) {
  World world(width, height, depth);
  DrawTestPattern(world);
  return world;
}

}  // namespace velko::sim
