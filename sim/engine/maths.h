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

// exp(-4 x^2): 1 at 0, bell-shaped and even, about 0.018 at +-1, never negative.
// Finite for every input: NaN and the infinities give 0.
double Weight(double x);

}  // namespace velko::sim
