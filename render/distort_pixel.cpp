#include "render/distort_pixel.h"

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
// instead of sixteenths.
inline int DistancePrecisionShift(const EffectWorld& output) {
  return output.width >= 2048 || output.height >= 2048 ? 14 : 12;
}

template <class Pixel>
int32_t DistortPixel(void* context, int32_t x, int32_t y, Pixel* in, Pixel* out) {
  const auto& info = *static_cast<const RenderInfoOf<Pixel>*>(context);
  if (x < info.boxLeft || x > info.boxRight || y < info.boxTop || y > info.boxBottom) {
    return CopyPixel(in, out, sizeof(Pixel));
  }

  // Offsets in Fixed, 64-bit: a far-off centre or a column beyond 32767 would
  // leave 32 bits.
  const int64_t dx = int64_t{x} * FixedOne - info.centerX;
  const int64_t dy = int64_t{y} * FixedOne - info.centerY;
  // At a scale of exactly 1.0 the product is dx itself: |dx| < 2^48 is exact in double.
  const int64_t dxa =
      info.aspect == FixedOne ? dx : TruncToInt64((info.aspect / 65536.0) * static_cast<double>(dx));

  // The true distance, never cut to 16 bits, so the radius test is right and
  // every table index that passes it lies within the tables. A component that
  // saturates is far beyond any radius.
  const int shift = DistancePrecisionShift(*info.output);
  const int32_t distanceInSteps =
      FastDistance(info.distanceTable, SaturateToInt32(dxa >> shift), SaturateToInt32(dy >> shift));
  const int64_t distance = int64_t{distanceInSteps} << shift;
  if (distance > info.radius) return CopyPixel(in, out, sizeof(Pixel));

  // 0 <= distance <= radius, so index <= 2r and index + 1 <= 2r + 1.
  const int32_t fixedDistance = static_cast<int32_t>(distance);
  const int32_t index = fixedDistance >> 15;
  const int32_t withinHalfPixel = fixedDistance & 0x7fff;

  // Interpolated over 1/65536 of the remainder, not 1/32768; truncated toward
  // zero. In integers: the product (below 2^48) is what the double arithmetic
  // holds exactly, and integer division truncates toward zero as trunc does.
  const int32_t w0 = info.weights[index];
  const int32_t w1 = info.weights[index + 1];
  const int64_t step = (int64_t{w1} - w0) * withinHalfPixel;
  const int32_t weight = SaturateToInt32(int64_t{w0} + step / 65536);

  const Fixed rotationFixed = TruncatedFixedProduct(weight, info.angle);
  const double rotation = rotationFixed / 65536.0;
  const Fixed sinF = RoundToFixed(info.sinFn(rotation));
  const Fixed cosF = RoundToFixed(info.cosFn(rotation));

  // Half a pixel, widened by the angle itself (not the weighted rotation), at most 16 pixels.
  SampleParams params = info.sampleParams;
  const int32_t widening = TruncatedFixedProduct(info.aaFactors[index], info.angle);
  const int64_t magnitude = widening < 0 ? -int64_t{widening} : int64_t{widening};
  const int64_t samplingRadius = magnitude + 0x8000 > 0x100000 ? 0x100000 : magnitude + 0x8000;
  params.xRadius = static_cast<Fixed>(samplingRadius);
  params.yRadius = static_cast<Fixed>(samplingRadius);
  const auto diameter = static_cast<int32_t>(2 * samplingRadius);  // at most 2^21
  params.area = TruncatedFixedProduct(diameter, diameter);

  // invAspect scales only the dxa * cos term of x'.
  const double dxaDouble = static_cast<double>(dxa);
  const double dyDouble = static_cast<double>(dy);
  double p = dxaDouble * cosF / 65536.0;
  if (info.aspect != FixedOne) p = info.invAspect * p / 65536.0;
  const int32_t q = TruncToInt32(dyDouble * sinF / 65536.0);
  const int32_t r = TruncToInt32(dyDouble * cosF / 65536.0);
  const double s = sinF * dxaDouble / 65536.0;
  const Fixed sourceX = TruncToInt32((p - q) + info.centerX);
  const Fixed sourceY = TruncToInt32((r + s) + info.centerY);

  return info.samplers->areaSampler(info.effectRef, sourceX, sourceY, &params, out);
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
