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
// argument of 8/7. The function is (1 - 7|x|/8 - e)^2 / (1 - e)^2 and 0 where
// that base is negative: 1 at 0, falling smoothly and monotonically, as the
// square of the distance still to go, to exactly 0 with zero slope a little
// before 8/7, so the rotation fades to nothing at the radius without a step.
// It ends early by e = 1/128 of the radius because the effect keeps weights in
// steps of 1/65536: the last step of the rotation, the angle / 65536, then
// falls inside the circle, and the pixels on both sides of the radius take
// their own place (0.13 pixels apart at 720 degrees and a radius of 660
// pixels otherwise). Even; NaN and the infinities give 0.
inline constexpr double WeightReach = 7.0 / 8.0;
inline constexpr double WeightEndsEarly = 1.0 / 128.0;
double Weight(double x);

}  // namespace velko::sim
