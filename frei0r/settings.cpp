#include "frei0r/settings.h"

#include <algorithm>
#include <cmath>

namespace velko::frei0r {
namespace {

void SetUnitValue(double& setting, double value) {
  if (std::isfinite(value)) setting = std::clamp(value, 0.0, 1.0);
}

}  // namespace

void SetAngle(SwirlSettings& settings, double value) { SetUnitValue(settings.angle, value); }

void SetRadius(SwirlSettings& settings, double value) { SetUnitValue(settings.radius, value); }

void SetCenter(SwirlSettings& settings, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  settings.centerX = x;
  settings.centerY = y;
}

// Linear: 0.5 + k/4 is exactly k * 360 degrees, so keys a host interpolates in
// frei0r's range land on the degrees a user would key.
sim::AngleValue AngleOf(const SwirlSettings& settings) {
  return sim::AngleValue{(settings.angle - 0.5) * (2 * LargestAngleDegrees)};
}

sim::SliderValue RadiusOf(const SwirlSettings& settings) { return sim::SliderValue{settings.radius * 100}; }

// The host stand-in saturates a centre beyond what a parameter can carry.
sim::PointValue CenterOf(const SwirlSettings& settings, int32_t width, int32_t height) {
  return sim::PointValue{settings.centerX * width, settings.centerY * height};
}

}  // namespace velko::frei0r
