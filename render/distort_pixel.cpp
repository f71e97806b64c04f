#include "render/distort_pixel.h"

#include <algorithm>
#include <cstring>

#include "render/distance.h"
#include "render/fixed_point.h"
#include "render/render_info.h"

namespace velko {
namespace {

inline int32_t CopyPixel(const void* in, void* out, size_t bytes) {
  std::memcpy(out, in, bytes);
  return 0;
}

// Outputs from 2048 pixels on either side carry the distance in quarter pixels
// instead of sixteenths. Both sides are compared, not short-circuited: no branch.
inline int DistancePrecisionShift(const EffectWorld& output) {
  return ((output.width >= 2048) | (output.height >= 2048)) ? 14 : 12;
}

// x * 2^-16 is exact for these operands (integers, or integers over 2^16,
// far from the double range's ends), and scaling by a power of two commutes
// with rounding: (a * b) / 65536 and a * (b / 65536) round to the same double.
constexpr double FixedScale = 1.0 / 65536.0;

// The rest of an affected pixel: the interpolated weight, the rotation, the
// host's sine and cosine, the sampling radius and the source point. Kept out of
// line so that an unaffected pixel pays for none of its registers and stack.
// 0 <= distance <= radius, so index <= 2r and index + 1 <= 2r + 1.
template <class Pixel>
[[gnu::noinline]] int32_t DistortAffectedPixel(const RenderInfoOf<Pixel>& info, int64_t dxa, int64_t dy,
                                               int64_t distance, Pixel* out) {
  // Kept 64-bit, as the addressing and the products below want them.
  const int64_t index = distance >> 15;
  const int64_t withinHalfPixel = distance & 0x7fff;

  // The sampling parameters first: they need neither sine nor cosine, and once
  // in the call's own SampleParams nothing of them is held across the host calls.
  // Half a pixel, widened by the angle itself (not the weighted rotation), at
  // most 16 pixels.
  SampleParams params = info.sampleParams;
  // |trunc(g)| is |aaFactor * angle| >> 16, as truncation toward zero commutes
  // with the magnitude; where that leaves 32 bits, the saturated g is beyond
  // 16 pixels as well, so the clamp alone settles it.
  const uint64_t widening = Magnitude(int64_t{info.aaFactors[index]} * info.angle) >> 16;
  const uint32_t samplingRadius = widening > 0x100000 - 0x8000 ? 0x100000 : static_cast<uint32_t>(widening) + 0x8000;
  params.xRadius = static_cast<Fixed>(samplingRadius);
  params.yRadius = static_cast<Fixed>(samplingRadius);
  // The diameter is at most 2^21: its square over 65536 fits 32 bits, and the
  // unsigned shift truncates as the division does.
  const uint64_t diameter = 2 * uint64_t{samplingRadius};
  params.area = static_cast<Fixed>((diameter * diameter) >> 16);

  // Interpolated over 1/65536 of the remainder, not 1/32768; truncated toward
  // zero. In integers: the product (below 2^48) is what the double arithmetic
  // holds exactly, and integer division truncates toward zero as trunc does.
  // With f below 32768 the step is under half of w1 - w0 and goes toward w1:
  // the weight lies between w0 and w1 and needs no saturation.
  const int32_t w0 = info.weights[index];
  const int32_t w1 = info.weights[index + 1];
  const int64_t step = (int64_t{w1} - w0) * withinHalfPixel;
  const int64_t weight = w0 + step / 65536;  // an int32 value, kept 64-bit

  const Fixed rotationFixed = TruncatedFixedProduct(weight, info.angle);
  const double rotation = rotationFixed * FixedScale;
  // While the host works out the sine and cosine: the offsets over 65536. That
  // scaling moves to the other factor of each product below, sinF / 65536 or
  // cosF / 65536 (exact either way), so the products are the same doubles and
  // the sine and cosine wait for one multiplication fewer.
  const double dxaScaled = static_cast<double>(dxa) * FixedScale;
  const double dyScaled = static_cast<double>(dy) * FixedScale;
  // Fixed values, kept as the doubles they become next.
  const double sinF = RoundToFixedAsDouble(info.sinFn(rotation));
  const double cosF = RoundToFixedAsDouble(info.cosFn(rotation));

  // invAspect scales only the dxa * cos term of x'.
  double p = dxaScaled * cosF;
  if (info.aspect != FixedOne) p = info.invAspect * p * FixedScale;
  // Finite operands all (sinF and cosF are integers by now, |dxa| < 2^63):
  // no NaN can arise from here on.
  const double q = TruncOrderedToInt32AsDouble(dyScaled * sinF);
  const double r = TruncOrderedToInt32AsDouble(dyScaled * cosF);
  const double s = dxaScaled * sinF;
  const Fixed sourceX = TruncOrderedToInt32((p - q) + info.centerX);
  const Fixed sourceY = TruncOrderedToInt32((r + s) + info.centerY);

  return info.samplers->areaSampler(info.effectRef, sourceX, sourceY, &params, out);
}

template <class Pixel>
inline int32_t DistortPixel(void* context, int32_t x, int32_t y, Pixel* in, Pixel* out) {
  const auto& info = *static_cast<const RenderInfoOf<Pixel>*>(context);
  // Marked likely only for the layout: the copy falls through, so a pixel
  // outside the box takes no jump in here.
  if (x < info.boxLeft || x > info.boxRight || y < info.boxTop || y > info.boxBottom) [[likely]] {
    return CopyPixel(in, out, sizeof(Pixel));
  }

  // Offsets in Fixed, 64-bit: a far-off centre or a column beyond 32767 would
  // leave 32 bits. |dx|, |dy| <= 2^47 + 2^31.
  const int64_t dx = int64_t{x} * FixedOne - info.centerX;
  const int64_t dy = int64_t{y} * FixedOne - info.centerY;
  // At a scale of exactly 1.0 the product is dx itself: |dx| < 2^48 is exact in
  // double. Otherwise |aspect / 65536| < 2^15 keeps the product below 2^63, so
  // its truncation always fits 64 bits.
  const int64_t dxa =
      info.aspect == FixedOne ? dx : static_cast<int64_t>((info.aspect * FixedScale) * static_cast<double>(dx));

  // The true distance, never cut to 16 bits, so the radius test is right and
  // every table index that passes it lies within the tables. The length is at
  // least the longer component, so one beyond 2^19 steps puts the pixel at
  // 2^31 or more in Fixed at either precision, beyond any radius, with no need
  // to measure. Up to 2^19 the components are the 32-bit procedure's own.
  const int shift = DistancePrecisionShift(*info.output);
  const uint64_t magnitudeX = Magnitude(dxa >> shift);
  const uint64_t magnitudeY = Magnitude(dy >> shift);
  const uint64_t larger = std::max(magnitudeX, magnitudeY);
  const uint64_t smaller = std::min(magnitudeX, magnitudeY);
  if (larger > (uint64_t{1} << 19)) return CopyPixel(in, out, sizeof(Pixel));
  const uint32_t length =
      OrderedLength(info.distanceTable, static_cast<uint32_t>(larger), static_cast<uint32_t>(smaller));
  const int64_t distance = int64_t{length} << shift;
  if (distance > info.radius) return CopyPixel(in, out, sizeof(Pixel));
  return DistortAffectedPixel(info, dxa, dy, distance, out);
}

}  // namespace

int32_t DistortPixel8(void* context, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return DistortPixel<Pixel8>(context, x, y, in, out);
}
int32_t DistortPixel16(void* context, int32_t x, int32_t y, Pixel16* in, Pixel16* out) {
  return DistortPixel<Pixel16>(context, x, y, in, out);
}
int32_t DistortPixelFloat(void* context, int32_t x, int32_t y, PixelFloat* in, PixelFloat* out) {
  return DistortPixel<PixelFloat>(context, x, y, in, out);
}

}  // namespace velko
