// How the samplers weigh source pixels: the filter along one axis, and the
// edge modes folding pixels outside the world back onto it.
//
// The source is read as pixels of constant colour, pixel i covering
// [i - 1/2, i + 1/2). Along each axis a footprint of half-width a around c is
// the average of that picture under box(1/2) * box(h), a box of half a pixel
// (what makes the smallest footprint bilinear) convolved with a box of
// half-width h = (a - 5/8) / 2 (none for a <= 5/8). So pixel i
// weighs w(i - c) = (T(i - c + h) - T(i - c - h)) / (2h), T the integral of the
// unit tent max(0, 1 - |d|), and the tent itself when h is 0. The weights are
// never negative and add up to 1: constant pictures come back as they are and
// no value exceeds the source's. A footprint is the product of its two axes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "host/records.h"
#include "sim/engine/edge_mode.h"

namespace velko::sim {

// h per pixel of half-width beyond TaperFreeHalfWidth, as a multiple of 1/4
// (so that h stays exact in doubles). Chosen by scripts/bench-quality.sh, by
// anti-aliasing PSNR (inside the swirl / the zone plate): the swirl keeps
// areas, so its footprints need little blur where it turns gently, and some
// where it turns hard. Beyond half a pixel, at 90 degrees: 0 (bilinear at
// every footprint) 31.78 / 23.59 dB, 1/4 31.83 / 23.55, 1/2 31.80 / 23.30,
// 3/4 31.49 / 22.75, 1 30.85 / 21.93; at 360 degrees 0 25.15 / 26.11, 1/4
// 26.27 / 27.50, 1/2 27.36 / 28.68. Beyond 5/8: 1/2 31.84 / 23.40 and
// 27.34 / 28.66, 3/4 31.72 / 23.09 at 90 degrees.
inline constexpr int64_t TaperPerExcessQuarters = 2;

// One axis of a footprint: its filter and the pixels it reaches.
struct AxisFilter {
  double centre;    // c, in pixels
  double taper;     // h, in pixels
  double perWidth;  // 1 / (2h); unused when h is 0
  int64_t first;    // the pixels of nonzero weight, first to last
  int64_t last;
};

// Footprints up to 5/8 pixel (Fixed) are read as the smallest, bilinear: the
// effect asks for a little more than half a pixel where it hardly moves a
// pixel, and a pixel it does not move then keeps its value.
inline constexpr int64_t TaperFreeHalfWidth = 0xa000;

// The taper of a footprint's half-width, apart from where the footprint
// lies: the effect asks for the same half-width along both axes, and the
// division is then done once.
struct AxisTaper {
  int64_t quarters;  // h in quarters of Fixed units, a whole number
  double taper;      // h, in pixels
  double perWidth;   // 1 / (2h); 0 when h is 0
};

// halfWidth in Fixed pixels, at least 1.
inline AxisTaper AxisTaperOf(int64_t halfWidth) {
  constexpr int64_t quarterOne = int64_t{4} << 16;
  const int64_t excess = std::max<int64_t>(0, halfWidth - TaperFreeHalfWidth);
  AxisTaper taper{};
  taper.quarters = excess * TaperPerExcessQuarters;
  taper.taper = static_cast<double>(taper.quarters) / static_cast<double>(quarterOne);
  taper.perWidth = taper.quarters > 0 ? 1.0 / (2.0 * taper.taper) : 0.0;
  return taper;
}

// position in Fixed pixels.
inline AxisFilter AxisFilterOf(Fixed position, const AxisTaper& taper) {
  // In quarters of Fixed units, where c and h are both whole numbers.
  constexpr int64_t quarterOne = int64_t{4} << 16;
  const int64_t centre = int64_t{position} * 4;
  AxisFilter filter{};
  filter.centre = static_cast<double>(position) / 65536.0;
  filter.taper = taper.taper;
  filter.perWidth = taper.perWidth;
  // Weight is nonzero for |i - c| < 1 + h: from floor(c - 1 - h) + 1 to
  // ceil(c + 1 + h) - 1, the arithmetic shifts flooring.
  filter.first = ((centre - quarterOne - taper.quarters) >> 18) + 1;
  filter.last = -((-centre - quarterOne - taper.quarters) >> 18) - 1;
  return filter;
}

// position and halfWidth in Fixed pixels; halfWidth at least 1.
inline AxisFilter AxisFilterOf(Fixed position, int64_t halfWidth) {
  return AxisFilterOf(position, AxisTaperOf(halfWidth));
}

// The integral of the unit tent from -1 to q.
inline double TentIntegral(double q) {
  const double clamped = std::min(std::max(q, -1.0), 1.0);
  return (0.5 + clamped) - (clamped * std::fabs(clamped)) * 0.5;
}

// Written operation for operation as the vector code computes it, so that
// both give the same bits.
inline double PixelWeight(const AxisFilter& filter, int64_t pixel) {
  const double offset = static_cast<double>(pixel) - filter.centre;
  if (filter.taper == 0.0) return std::max(1.0 - std::fabs(offset), 0.0);
  return (TentIntegral(offset + filter.taper) - TentIntegral(offset - filter.taper)) * filter.perWidth;
}

// The pixel of a world size pixels long that the edge mode reads at pixel, or
// -1 where it reads nothing (transparent, outside).
inline int64_t FoldedPixel(int64_t pixel, int64_t size, EdgeMode edge) {
  if (pixel >= 0 && pixel < size) return pixel;
  switch (edge) {
    case EdgeMode::Clamp:
      return pixel < 0 ? 0 : size - 1;
    case EdgeMode::Mirror: {
      const int64_t period = 2 * size;
      const int64_t phase = ((pixel % period) + period) % period;
      return phase < size ? phase : period - 1 - phase;
    }
    case EdgeMode::Transparent:
      break;
  }
  return -1;
}

// The weights of a footprint of at most four pixels along an axis, folded
// onto the world: in the order of the pixels the filter reaches, each the
// pixel read and its weight. The same pixel may come twice.
inline constexpr int64_t SmallFootprintPixels = 4;
struct Taps {
  int count;
  int64_t pixel[SmallFootprintPixels];
  double weight[SmallFootprintPixels];
};

inline Taps TapsOf(const AxisFilter& filter, int64_t size, EdgeMode edge) {
  Taps taps{};
  for (int64_t pixel = filter.first; pixel <= filter.last; ++pixel) {
    const int64_t read = FoldedPixel(pixel, size, edge);
    if (read < 0) continue;
    taps.pixel[taps.count] = read;
    taps.weight[taps.count] = PixelWeight(filter, pixel);
    ++taps.count;
  }
  return taps;
}

// A larger footprint along an axis as runs of pixels of one weight each,
// folded onto the world and cut into consecutive runs: boundaries
// points[0..runs], run k covering pixels [points[k], points[k + 1]), each
// pixel of it weighing weights[k]. At most five runs before folding
// (two partly weighed pixels at each end, the full-weight pixels between); a
// mirror makes at most seven of each, a clamp three.
struct Partition {
  static constexpr int MaxRuns = 5 * 7;
  static constexpr int MaxPoints = 2 * MaxRuns;
  int runs;
  int64_t points[MaxPoints + 1];
  double weights[MaxPoints];
};

namespace footprint_detail {

struct Run {
  int64_t begin, end;
  double weight;
};
struct Runs {
  int count = 0;
  Run run[Partition::MaxRuns];
  void Add(int64_t begin, int64_t end, double weight) {
    if (begin < end && weight != 0.0) run[count++] = Run{begin, end, weight};
  }
};

// Pixels [begin, end) outside or across the world, each of weight, onto it.
inline void AddFolded(Runs& runs, int64_t begin, int64_t end, double weight, int64_t size, EdgeMode edge) {
  const int64_t inBegin = std::max<int64_t>(begin, 0), inEnd = std::min(end, size);
  if (edge == EdgeMode::Transparent) {
    runs.Add(inBegin, inEnd, weight);
  } else if (edge == EdgeMode::Clamp) {
    runs.Add(0, 1, weight * static_cast<double>(std::max<int64_t>(0, std::min<int64_t>(end, 0) - begin)));
    runs.Add(inBegin, inEnd, weight);
    runs.Add(size - 1, size, weight * static_cast<double>(std::max<int64_t>(0, end - std::max(begin, size))));
  } else {
    const int64_t period = 2 * size;
    auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); };
    // Whole periods cover every pixel twice.
    int64_t headEnd = end, tailBegin = end;
    if (end - begin > 2 * period) {
      headEnd = (floorDiv(begin - 1, period) + 1) * period;
      tailBegin = floorDiv(end, period) * period;
      runs.Add(0, size, weight * static_cast<double>(2 * ((tailBegin - headEnd) / period)));
    }
    for (const auto& [from, to] : {std::pair{begin, headEnd}, std::pair{tailBegin, end}}) {
      for (int64_t at = from; at < to;) {
        const int64_t half = floorDiv(at, size);
        const int64_t stop = std::min(to, (half + 1) * size);
        const int64_t offset = at - half * size, length = stop - at;
        if ((half % 2 + 2) % 2 == 0) {
          runs.Add(offset, offset + length, weight);
        } else {
          runs.Add(size - offset - length, size - offset, weight);
        }
        at = stop;
      }
    }
  }
}

}  // namespace footprint_detail

inline Partition PartitionOf(const AxisFilter& filter, int64_t size, EdgeMode edge) {
  using footprint_detail::Runs;
  Runs runs;
  const int64_t count = filter.last - filter.first + 1;
  auto add = [&](int64_t begin, int64_t end, double weight) {
    footprint_detail::AddFolded(runs, begin, end, weight, size, edge);
  };
  if (count <= SmallFootprintPixels) {
    for (int64_t pixel = filter.first; pixel <= filter.last; ++pixel) add(pixel, pixel + 1, PixelWeight(filter, pixel));
  } else {
    // Pixels within h - 1 of the centre take the filter's full weight 1 / (2h).
    for (int64_t pixel : {filter.first, filter.first + 1}) add(pixel, pixel + 1, PixelWeight(filter, pixel));
    add(filter.first + 2, filter.last - 1, filter.perWidth);
    for (int64_t pixel : {filter.last - 1, filter.last}) add(pixel, pixel + 1, PixelWeight(filter, pixel));
  }
  Partition partition{};
  bool consecutive = true;
  for (int k = 1; k < runs.count; ++k) consecutive = consecutive && runs.run[k].begin == runs.run[k - 1].end;
  if (consecutive) {
    partition.runs = runs.count;
    for (int k = 0; k < runs.count; ++k) {
      partition.points[k] = runs.run[k].begin;
      partition.weights[k] = runs.run[k].weight;
    }
    partition.points[runs.count] = runs.count > 0 ? runs.run[runs.count - 1].end : 0;
    return partition;
  }
  // Folded runs overlap: cut at every boundary and add up what covers each piece.
  int64_t points[Partition::MaxPoints];
  int pointCount = 0;
  for (int k = 0; k < runs.count; ++k) {
    points[pointCount++] = runs.run[k].begin;
    points[pointCount++] = runs.run[k].end;
  }
  std::sort(points, points + pointCount);
  pointCount = static_cast<int>(std::unique(points, points + pointCount) - points);
  partition.runs = pointCount - 1;
  for (int k = 0; k < pointCount; ++k) partition.points[k] = points[k];
  for (int k = 0; k + 1 < pointCount; ++k) {
    double weight = 0.0;
    for (int r = 0; r < runs.count; ++r) {
      if (runs.run[r].begin <= points[k] && points[k + 1] <= runs.run[r].end) weight += runs.run[r].weight;
    }
    partition.weights[k] = weight;
  }
  return partition;
}

}  // namespace velko::sim
