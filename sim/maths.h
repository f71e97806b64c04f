// The host's maths operations and the weighting function of GetCallbackAddress(-5).
#pragma once

namespace velko::sim {

// The usual functions, angles in radians.
double Cos(double radians);
double Sin(double radians);
double Sqrt(double value);

// exp(-4 x^2): 1 at 0, bell-shaped and even, about 0.018 at +-1, never negative.
// Finite for every input: NaN and the infinities give 0.
double Weight(double x);

}  // namespace velko::sim
