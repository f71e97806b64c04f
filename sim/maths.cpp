#include "sim/maths.h"

#include <cmath>

namespace velko::sim {

double Cos(double radians) { return std::cos(radians); }
double Sin(double radians) { return std::sin(radians); }
double Sqrt(double value) { return std::sqrt(value); }

double Weight(double x) {
  if (!std::isfinite(x)) return 0.0;
  // For |x| beyond about 1e154 x * x is infinite and exp gives exactly 0.
  return std::exp(-4.0 * x * x);
}

}  // namespace velko::sim
