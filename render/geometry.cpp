#include "render/geometry.h"

#include <cmath>

#include "render/fixed_point.h"

namespace velko {

double HorizontalScale(HostRatio resolutionX, HostRatio resolutionY, HostRatio pixelAspect) {
  const double scale = (HostRatioValue(resolutionY) / HostRatioValue(resolutionX)) * HostRatioValue(pixelAspect);
  if (!std::isfinite(scale) || scale == 0.0) return 1.0;
  return scale;
}

Fixed AngleRadiansFixed(Fixed angleDegrees) {
  constexpr double RadiansPerDegree = 0.017453292519943295;  // pi / 180, the nearest double
  return RoundToFixed(-(angleDegrees / 65536.0) * RadiansPerDegree);
}

double SquaredDiagonal(const EffectWorld& output) {
  // Each square is at most 2^62, so their sum fits 64 bits without a sign.
  const int64_t width = output.width;
  const int64_t height = output.height;
  return static_cast<double>(static_cast<uint64_t>(width * width) + static_cast<uint64_t>(height * height));
}

Fixed RadiusPixelsFixed(double diagonal, Fixed radiusPercent) {
  return RoundToFixed(diagonal * (radiusPercent / 65536.0) / 100.0);
}

int32_t IntegerRadius(Fixed radius) {
  // An arithmetic shift of a 32-bit value always fits the 16 bits it stands for.
  const int32_t wholePixels = radius >> 16;
  const int32_t roundedUp = wholePixels + ((radius & 0xffff) != 0 ? 1 : 0);
  return roundedUp < 0 ? 0 : roundedUp;
}

AffectedBox AffectedBoxOf(Fixed centerX, Fixed centerY, int32_t integerRadius) {
  const int32_t cx = centerX >> 16;
  const int32_t cy = centerY >> 16;
  // |cx|, |cy| <= 32768 and r <= 32768, so these sums stay far inside 32 bits.
  return {cy - integerRadius, cx - integerRadius, cy + 1 + integerRadius, cx + 1 + integerRadius};
}

}  // namespace velko
