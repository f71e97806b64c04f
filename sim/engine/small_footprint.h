// The area samplers' small footprints, at most four pixels each way, summed
// straight from the pixels (no table is built for them): the portable code,
// which every processor runs. small_footprint_avx2.h holds the vector code
// beside it, which must give the same bits: both round every product and sum
// in the order written here.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "sim/engine/area_tables.h"
#include "sim/engine/footprint_weights.h"
#include "sim/engine/world.h"

namespace velko::sim {

// sum over the rows' taps, in order, of rowWeight * (sum over the columns'
// taps, in order, of columnWeight * premultiplied pixel), each sum from +0.
template <class Pixel>
[[gnu::always_inline]] inline ChannelSums<double> SmallFootprintSums(const WorldStorage& storage, const Taps& columns,
                                                                     const Taps& rows) {
  ChannelSums<double> weighted{0.0, 0.0, 0.0, 0.0};
  for (int r = 0; r < rows.count; ++r) {
    ChannelSums<double> across{0.0, 0.0, 0.0, 0.0};
    for (int c = 0; c < columns.count; ++c) {
      const ChannelSums<double> pixel = PremultipliedOf<Pixel, double>(
          *PixelAddress<Pixel>(storage, static_cast<int32_t>(columns.pixel[c]), static_cast<int32_t>(rows.pixel[r])));
      const double weight = columns.weight[c];
      across.alpha += pixel.alpha * weight;
      across.red += pixel.red * weight;
      across.green += pixel.green * weight;
      across.blue += pixel.blue * weight;
    }
    const double weight = rows.weight[r];
    weighted.alpha += across.alpha * weight;
    weighted.red += across.red * weight;
    weighted.green += across.green * weight;
    weighted.blue += across.blue * weight;
  }
  return weighted;
}

// Integers: rounded to nearest and clamped to 0..white, without branches (the
// picture decides which way they would go). Float: beyond the float range
// becomes an infinity, as converting such a double directly is undefined.
template <class Channel>
Channel ToChannel(double value, double white) {
  if constexpr (std::is_floating_point_v<Channel>) {
    constexpr double largest = std::numeric_limits<Channel>::max();
    if (value > largest) return std::numeric_limits<Channel>::infinity();
    if (value < -largest) return -std::numeric_limits<Channel>::infinity();
    return static_cast<Channel>(value);
  } else {
    // max(0, NaN) is 0; truncating a value in 0.5 .. white after adding a half rounds to nearest.
    return static_cast<Channel>(std::min(std::max(0.0, value + 0.5), white));
  }
}

// The result from the weighted sums: alpha = the alpha sum (the weights add up
// to 1), colour = colour sum / alpha sum, 0 where no alpha was met, so a
// transparent pixel's colour never bleeds into its neighbours.
template <class Pixel>
[[gnu::always_inline]] inline void WriteWeighted(const ChannelSums<double>& sums, Pixel* destination) {
  using Channel = decltype(Pixel::alpha);
  constexpr double white = PixelTraits<Pixel>::white;
  double perAlpha = 0.0;
  if constexpr (std::is_integral_v<Channel>) {
    // Integer alpha sums are never negative, and where they are 0 so are the
    // colour sums: any finite factor gives colour 0 there.
    perAlpha = 1.0 / std::max(sums.alpha, std::numeric_limits<double>::min());
  } else if (sums.alpha != 0.0) {
    perAlpha = 1.0 / sums.alpha;
  }
  *destination =
      Pixel{ToChannel<Channel>(sums.alpha, white), ToChannel<Channel>(sums.red * perAlpha, white),
            ToChannel<Channel>(sums.green * perAlpha, white), ToChannel<Channel>(sums.blue * perAlpha, white)};
}

}  // namespace velko::sim
