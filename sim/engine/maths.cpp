#include "sim/engine/maths.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace velko::sim {
namespace {

// Every pixel of a swirl asks for one sine and one cosine, so they are computed
// here rather than in the C library: a reduction to [-pi/4, pi/4] and minimax
// polynomials, accurate to a few units in the last place, in plain double
// arithmetic (no fused multiply-add), so every platform gives the same bits.

// Beyond this the reduction's two-part pi/2 is no longer exact enough; such
// angles are rare and go to the C library.
constexpr double ReducedRangeLimit = 1.0e5;

constexpr double TwoOverPi = 6.36619772367581382433e-01;
// pi/2 in two parts: the first has 33 significant bits, so n times it is exact
// for every n that the range limit allows.
constexpr double HalfPiHigh = 1.57079632673412561417e+00;
constexpr double HalfPiLow = 6.07710050650619224932e-11;

// Odd polynomial for sin and even one for cos on [-pi/4, pi/4].
constexpr double S1 = -1.66666666666666324348e-01;
constexpr double S2 = 8.33333333332248946124e-03;
constexpr double S3 = -1.98412698298579493134e-04;
constexpr double S4 = 2.75573137070700676789e-06;
constexpr double S5 = -2.50507602534068634195e-08;
constexpr double S6 = 1.58969099521155010221e-10;
constexpr double C1 = 4.16666666666666019037e-02;
constexpr double C2 = -1.38888888888741095749e-03;
constexpr double C3 = 2.48015872894767294178e-05;
constexpr double C4 = -2.75573143513906633035e-07;
constexpr double C5 = 2.08757232129817482790e-09;
constexpr double C6 = -1.13596475577881948265e-11;

// In pairs (Estrin's scheme) rather than one long chain: the pixel that waits
// for the value waits for fewer dependent steps.
inline double SinOfReduced(double r) {
  const double z = r * r;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double tail = (S1 + z * S2) + z2 * (S3 + z * S4) + z4 * (S5 + z * S6);
  return r + (r * z) * tail;
}

inline double CosOfReduced(double r) {
  const double z = r * r;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double tail = (C1 + z * C2) + z2 * (C3 + z * C4) + z4 * (C5 + z * C6);
  return (1.0 - 0.5 * z) + z2 * tail;
}

// radians = quadrant * pi/2 + reduced, |reduced| <= about pi/4; |radians| below the limit.
struct Reduced {
  int64_t quadrant;
  double reduced;
};

// Adding and taking away 1.5 * 2^52 rounds to the nearest integer (in the
// default rounding mode) in two additions, and leaves that integer in the low
// bits of the sum, so the quadrant needs no conversion either.
constexpr double RoundingShift = 6755399441055744.0;

// n = round(radians * 2/pi), halves to even, and reduced = (radians - n * high) - n * low.
// The effect's angles lie mostly within a quadrant of zero: there n is known from
// the product alone, n * high and n * low are exact (n is 0 or +-1), and the
// subtractions are the same ones, so the result is the same without waiting on
// the rounding additions.
inline Reduced Reduce(double radians) {
  const double product = radians * TwoOverPi;
  if (std::fabs(product) <= 0.5) return Reduced{0, radians};  // (radians - 0) - 0 is radians, -0 included
  if (product > 0.5 && product < 1.5) return Reduced{1, (radians - HalfPiHigh) - HalfPiLow};
  if (product < -0.5 && product > -1.5) return Reduced{3, (radians + HalfPiHigh) + HalfPiLow};
  const double shifted = product + RoundingShift;
  const double n = shifted - RoundingShift;
  const auto quadrant = static_cast<int64_t>(std::bit_cast<uint64_t>(shifted) & 3);
  return Reduced{quadrant, (radians - n * HalfPiHigh) - n * HalfPiLow};
}

// The sine or the cosine of radians, from its quadrant: only the polynomial
// that the quadrant needs is worked out (both give the same bits as when both
// are computed and one is picked).
inline double SineOf(const Reduced& r) {
  switch (r.quadrant) {
    case 0:
      return SinOfReduced(r.reduced);
    case 1:
      return CosOfReduced(r.reduced);
    case 2:
      return -SinOfReduced(r.reduced);
    default:
      return -CosOfReduced(r.reduced);
  }
}

// cos(x) is sin(x + pi/2): the next quadrant's sine, of the same reduced angle.
inline double CosineOf(const Reduced& r) { return SineOf(Reduced{(r.quadrant + 1) & 3, r.reduced}); }

}  // namespace

// The effect asks for the sine of an angle and then for its cosine, and its
// pixel waits for both. Each is worked out from the angle on its own: the
// cosine's call then runs beside the sine's instead of waiting for a value the
// sine would pass on through memory, and the pixel has both sooner.
double Sin(double radians) noexcept {
  if (!(std::fabs(radians) < ReducedRangeLimit)) return std::sin(radians);
  return SineOf(Reduce(radians));
}

double Cos(double radians) noexcept {
  if (!(std::fabs(radians) < ReducedRangeLimit)) return std::cos(radians);
  return CosineOf(Reduce(radians));
}

double Sqrt(double value) { return std::sqrt(value); }

double Weight(double x) {
  if (!std::isfinite(x)) return 0.0;
  const double fall = (1.0 - std::fabs(x) * WeightReach - WeightEndsEarly) / (1.0 - WeightEndsEarly);
  return fall > 0.0 ? fall * fall : 0.0;
}

}  // namespace velko::sim
