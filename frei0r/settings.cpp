#include "frei0r/settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace velko::frei0r {
namespace {

void SetUnitValue(double& setting, double value) {
  if (std::isfinite(value)) setting = std::clamp(value, 0.0, 1.0);
}

void SetFiniteValue(double& setting, double value) {
  if (std::isfinite(value)) setting = value;
}

template <size_t Count>
frontend::Track<Count> Constant(std::array<double, Count> value) {
  return {frontend::Keyframe<Count>{value, {}}};
}

}  // namespace

void SetAngle(SwirlSettings& settings, double value) { SetUnitValue(settings.angle, value); }
void SetRadius(SwirlSettings& settings, double value) { SetUnitValue(settings.radius, value); }
void SetCenter(SwirlSettings& settings, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  settings.centerX = x;
  settings.centerY = y;
}
void SetCenterX(SwirlSettings& settings, double x) { SetFiniteValue(settings.centerX, x); }
void SetCenterY(SwirlSettings& settings, double y) { SetFiniteValue(settings.centerY, y); }

bool SetEdge(SwirlSettings& settings, const char* name) {
  const std::optional<sim::EdgeMode> edge = name != nullptr ? frontend::EdgeModeNamed(name) : std::nullopt;
  if (edge) settings.edge = *edge;
  return edge.has_value();
}

// The angle is linear: 0.5 + k/4 is exactly k * 360 degrees, so keys that a
// host interpolates in frei0r's range land on the degrees a user would key.
frontend::EffectTracks TracksOf(const SwirlSettings& settings, int32_t width, int32_t height) {
  frontend::EffectTracks tracks;
  tracks.angle = Constant<1>({(settings.angle - 0.5) * (2 * LargestAngleDegrees)});
  tracks.radius = Constant<1>({settings.radius * 100});
  // The host stand-in saturates a centre beyond what a parameter carries.
  tracks.center = Constant<2>({settings.centerX * width, settings.centerY * height});
  return tracks;
}

}  // namespace velko::frei0r
