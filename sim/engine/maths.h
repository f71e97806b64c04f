// The host's maths operations and the weighting function of GetCallbackAddress(-5).
#pragma once

namespace velko::sim {

// The usual functions, angles in radians. Cos and Sin are within a few units in
// the last place of the true values and give the same bits on every platform
// for |radians| below 1e5 (beyond that, and for NaN and the infinities, they are
// the C library's).
double Cos(double radians) noexcept;
double Sin(double radians) noexcept;
double Sqrt(double value);

// The effect tabulates this weighting function at 1.75 r half pixels per unit
// of argument for a radius of r pixels, so its table reaches the radius at an
// argument of 8/7. (1 - 7|x|/8)^2 there and 0 beyond: 1 at 0, falling
// smoothly and monotonically to exactly 0 with zero slope at 8/7, so the
// rotation fades to nothing at the radius without a step, as (1 - d/R)^2 of
// the distance d. Even; NaN and the infinities give 0.
inline constexpr double WeightReach = 7.0 / 8.0;
double Weight(double x);

}  // namespace velko::sim
