// The pixel functions called directly with a hand-filled RenderInfo, checked
// through the calls they make: the worked settings, the arithmetic's rounding
// and truncation directions, and the defined results where values leave the
// ranges that the plain procedure was made for.
#include "render/distort_pixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "host/codes.h"
#include "render/distance.h"
#include "render/render_info.h"
#include "tests/render/distort_pixel_of.h"

namespace velko {
namespace {

constexpr Fixed Px(double pixels) { return static_cast<Fixed>(pixels * 65536); }
constexpr Fixed AngleMinusHalfPi = -102944;  // a user angle of 90 degrees
constexpr Fixed AngleMinusQuarterPi = -51472;
constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();

// What the fake host saw during one pixel call.
struct Seen {
  int samplerCalls = 0;
  int mathCalls = 0;
  Fixed x = 0, y = 0;
  SampleParams params{};
  std::vector<double> sinArguments;
  // When set, the maths return these instead of the true values.
  bool fixedMaths = false;
  double sinValue = 0, cosValue = 1;
};
Seen seen;

double FakeSin(double value) {
  ++seen.mathCalls;
  seen.sinArguments.push_back(value);
  return seen.fixedMaths ? seen.sinValue : std::sin(value);
}
double FakeCos(double value) {
  ++seen.mathCalls;
  return seen.fixedMaths ? seen.cosValue : std::cos(value);
}

template <class Pixel>
int32_t FakeAreaSampler(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel*) {
  ++seen.samplerCalls;
  seen.x = x;
  seen.y = y;
  seen.params = *params;
  return 9;  // handed back unchanged
}

// The first worked setting: output 640 x 480, centre (100, 50), radius 20
// pixels, box columns 80 to 121 and rows 30 to 71, angle -pi/2, every weight
// 65536 and every anti-aliasing factor 32768. Tables sized exactly 2r + 2 and
// 2r + 1, so a read beyond them is an error under the address sanitizer.
template <class Pixel>
class DistortPixelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    BuildDistanceTable(&distanceTable);
    output.width = 640;
    output.height = 480;
    sampleParams.source = &source;
    pair = {nullptr, FakeAreaSampler<Pixel>};
    info.boxTop = 30;
    info.boxLeft = 80;
    info.boxBottom = 71;
    info.boxRight = 121;
    info.angle = AngleMinusHalfPi;
    info.centerX = Px(100);
    info.centerY = Px(50);
    info.effectRef = reinterpret_cast<EffectRef>(&source);
    info.sampleParams = sampleParams;
    info.samplers = &pair;
    info.cosFn = FakeCos;
    info.sinFn = FakeSin;
    info.distanceTable = &distanceTable;
    info.aspect = 65536;
    info.invAspect = 65536;
    info.output = &output;
    SetRadius(20, 65536, 32768);
  }

  void SetRadius(int32_t integerRadius, int32_t weight, int32_t aaFactor) {
    // 32768 pixels is one more than Fixed holds: the largest radius then.
    info.radius = static_cast<Fixed>(std::min<int64_t>(int64_t{integerRadius} * 65536, Int32Max));
    weights.assign(static_cast<size_t>(2 * integerRadius + 2), weight);
    aaFactors.assign(static_cast<size_t>(2 * integerRadius + 1), aaFactor);
    info.weights = weights.data();
    info.aaFactors = aaFactors.data();
  }

  // Calls the pixel function at (x, y); the input pixel holds a byte pattern.
  int32_t Call(int32_t x, int32_t y) {
    for (size_t i = 0; i < sizeof(Pixel); ++i)
      reinterpret_cast<unsigned char*>(&in)[i] = static_cast<unsigned char>(0xa5 ^ (i * 37));
    std::memset(&out, 0, sizeof(Pixel));
    return DistortPixelOf<Pixel>(&info, x, y, &in, &out);
  }
  bool Copied() const { return std::memcmp(&in, &out, sizeof(Pixel)) == 0; }

  DistanceTable distanceTable{};
  EffectWorld output{};
  EffectWorld source{};
  SampleParams sampleParams{};
  SamplerPairOf<Pixel> pair{};
  std::vector<int32_t> weights, aaFactors;
  RenderInfoOf<Pixel> info{};
  Pixel in{}, out{};
};

using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(DistortPixelTest, PixelTypes);

TYPED_TEST(DistortPixelTest, WorkedSettingSourcePoints) {
  const struct {
    int32_t x, y;
    Fixed sourceX, sourceY;
  } cases[] = {
      {100, 50, Px(100), Px(50)},  // the centre samples the centre
      {110, 50, Px(100), Px(40)},
      {120, 50, Px(100), Px(30)},  // exactly at the radius: affected
      {100, 60, Px(110), Px(50)},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    EXPECT_EQ(this->Call(c.x, c.y), 9) << c.x << ", " << c.y;
    ASSERT_EQ(seen.samplerCalls, 1);
    EXPECT_EQ(seen.x, c.sourceX) << c.x << ", " << c.y;
    EXPECT_EQ(seen.y, c.sourceY) << c.x << ", " << c.y;
  }
}

TYPED_TEST(DistortPixelTest, SamplesWithItsOwnCopyOfTheTemplate) {
  this->Call(110, 50);
  // |32768 * angle / 65536| + half a pixel: pi/4 + 0.5 pixels; the area the
  // square of twice that.
  EXPECT_EQ(seen.params.xRadius, 84240);
  EXPECT_EQ(seen.params.yRadius, 84240);
  EXPECT_EQ(seen.params.area, 433128);
  EXPECT_EQ(seen.params.source, &this->source);
  SampleParams rest = seen.params;
  rest.xRadius = rest.yRadius = rest.area = 0;
  rest.source = nullptr;
  const SampleParams zero{};
  EXPECT_EQ(std::memcmp(&rest, &zero, sizeof(SampleParams)), 0) << "bytes the effect does not set are zero";
  EXPECT_EQ(this->info.sampleParams.xRadius, 0) << "the shared template is left alone";
}

TYPED_TEST(DistortPixelTest, UnaffectedPixelsAreCopiedWithoutAHostCall) {
  const struct {
    int32_t x, y;
  } cases[] = {
      {121, 50},                                       // on the box's bound but 21 pixels out
      {122, 50},                                       // outside the box
      {79, 50},  {100, 29},      {100, 72}, {81, 31},  // a box corner, outside the circle
      {-5, -5},  {Int32Max, 50},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    EXPECT_EQ(this->Call(c.x, c.y), ErrNone) << c.x << ", " << c.y;
    EXPECT_TRUE(this->Copied()) << c.x << ", " << c.y;
    EXPECT_EQ(seen.samplerCalls + seen.mathCalls, 0) << c.x << ", " << c.y;
  }
}

// The box ignores the aspect: with aspect 0.5 the affected region is an ellipse
// twice as wide as high, cut by the box at its sides.
TYPED_TEST(DistortPixelTest, BoxCutsTheAspectEllipse) {
  this->info.aspect = 0x8000;
  this->info.invAspect = 0x20000;
  EXPECT_EQ(this->Call(121, 50), 9);
  EXPECT_EQ(seen.x, Px(100));
  EXPECT_EQ(seen.y, Px(39.5));
  seen = Seen{};
  EXPECT_EQ(this->Call(122, 50), ErrNone);
  EXPECT_TRUE(this->Copied());
  EXPECT_EQ(seen.samplerCalls, 0);
}

// The reciprocal scales only the dxa * cos term of x'.
TYPED_TEST(DistortPixelTest, InverseAspectActsOnTheFirstTermOnly) {
  this->SetRadius(30, 65536, 32768);
  this->info.boxTop = 20;
  this->info.boxLeft = 70;
  this->info.boxBottom = 81;
  this->info.boxRight = 131;
  this->info.angle = AngleMinusQuarterPi;
  const struct {
    Fixed aspect, invAspect;
    int32_t x, y;
    Fixed sourceX, sourceY;
  } cases[] = {
      {131072, 32768, 110, 50, 7017010, 2349980},                    // about (107.071, 35.858)
      {131072, 32768, 100, 60, 7017010, 3740210},                    // about (107.071, 57.071)
      {65536, 65536, 100, 60, 7017010, 3740210},                     // the same point: dy * sin is not scaled
      {65536, 131072, 110, 50, 6553600 + 463410, 3276800 - 463410},  // aspect 1.0 skips invAspect
  };
  for (const auto& c : cases) {
    seen = Seen{};
    this->info.aspect = c.aspect;
    this->info.invAspect = c.invAspect;
    EXPECT_EQ(this->Call(c.x, c.y), 9);
    EXPECT_EQ(seen.x, c.sourceX) << c.x << ", " << c.y << " aspect " << c.aspect;
    EXPECT_EQ(seen.y, c.sourceY) << c.x << ", " << c.y << " aspect " << c.aspect;
  }
}

// The rotation handed to Sin is the interpolated weight times the angle,
// truncated to Fixed: this shows the interpolation (over 1/65536 of the
// remainder, truncated toward zero) and the distance precision.
TYPED_TEST(DistortPixelTest, WeightInterpolationAndDistancePrecision) {
  this->info.angle = 65536;  // one radian: the rotation in Fixed is the weight itself
  const struct {
    const char* scenario;
    int32_t width, height;
    Fixed centerOffset;  // of the centre left of pixel (100, 50)
    int32_t w0, w1;
    Fixed rotation;
  } cases[] = {
      {"a quarter pixel out gets 3/4 of the way, not 1/2", 640, 480, 16384, 65536, 0, 49152},
      {"truncated toward zero, not down", 640, 480, 4096, 10, 7, 10},
      {"a sixteenth of a pixel at precision 12", 640, 480, 4096, 65536, 0, 61440},
      {"a sixteenth of a pixel at precision 14 is the centre", 2048, 100, 4096, 65536, 0, 65536},
      {"precision 14 also from the height", 100, 2048, 4096, 65536, 0, 65536},
      {"a quarter pixel at precision 14", 2048, 2048, 16384, 65536, 0, 49152},
      {"just below 2048 on both sides", 2047, 2047, 4096, 65536, 0, 61440},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    this->output.width = c.width;
    this->output.height = c.height;
    this->info.centerX = Px(100) - c.centerOffset;
    this->weights[0] = c.w0;
    this->weights[1] = c.w1;
    EXPECT_EQ(this->Call(100, 50), 9) << c.scenario;
    ASSERT_EQ(seen.sinArguments.size(), 1u) << c.scenario;
    EXPECT_EQ(seen.sinArguments[0], c.rotation / 65536.0) << c.scenario;
  }
}

// One pixel right of the centre, x' - centerX is cosF and y' - centerY is sinF.
TYPED_TEST(DistortPixelTest, SineAndCosineRoundHalvesAwayFromZero) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double Infinity = std::numeric_limits<double>::infinity();
  const struct {
    double sine, cosine;
    Fixed sinF, sourceX;
  } cases[] = {
      {-2.5 / 65536, 2.5 / 65536, -3, Px(100) + 3},
      {0.0, 1.0, 0, Px(100) + 65536},
      {NaN, Infinity, 0, Int32Max},  // a host answer out of range still gives a defined point
  };
  for (const auto& c : cases) {
    seen = Seen{};
    seen.fixedMaths = true;
    seen.sinValue = c.sine;
    seen.cosValue = c.cosine;
    EXPECT_EQ(this->Call(101, 50), 9);
    EXPECT_EQ(seen.y - Px(50), c.sinF) << c.sine;
    EXPECT_EQ(seen.x, c.sourceX) << c.cosine;
  }
}

TYPED_TEST(DistortPixelTest, SamplingRadiusGrowsWithTheAngleUpToSixteenPixels) {
  const struct {
    int32_t aaFactor;
    Fixed angle;
    Fixed radius, area;
  } cases[] = {
      {0, AngleMinusHalfPi, 0x8000, 65536},
      {32768, 0, 0x8000, 65536},
      {32768, AngleMinusHalfPi, 84240, 433128},
      {32768, -AngleMinusHalfPi, 84240, 433128},  // the opposite angle, the same radius
      {65536 * 20, 65536, 0x100000, 67108864},
      {std::numeric_limits<int32_t>::min(), Int32Max, 0x100000, 67108864},  // |g| beyond 32 bits
  };
  for (const auto& c : cases) {
    this->SetRadius(20, 65536, c.aaFactor);
    this->info.angle = c.angle;
    seen = Seen{};
    this->Call(110, 50);
    EXPECT_EQ(seen.params.xRadius, c.radius) << c.aaFactor << " x " << c.angle;
    EXPECT_EQ(seen.params.yRadius, c.radius);
    EXPECT_EQ(seen.params.area, c.area);
  }
}

// Where the 16-bit distance would wrap, the pixel still gets its true distance:
// inside the radius it is distorted (reading the exact-size tables in range),
// beyond it copied.
TYPED_TEST(DistortPixelTest, DistancesBeyondSixteenBitsDoNotWrap) {
  const struct {
    const char* scenario;
    int32_t width, height, integerRadius;
    Fixed radius;
    int32_t x, y;
    bool affected;
  } cases[] = {
      {"2000 x 1000, centre at a corner, far corner", 2000, 1000, 2237, 146542951, 1999, 999, true},
      {"2000 x 1000, just beyond 2048 pixels on a row", 2000, 1000, 2237, 146542951, 1999, 700, true},
      {"8K at 100 %, far corner", 7680, 4320, 8812, 577478897, 7679, 4319, true},
      {"8K with a radius of 8000 pixels", 7680, 4320, 8000, Px(8000), 7679, 4319, false},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    this->output.width = c.width;
    this->output.height = c.height;
    this->SetRadius(c.integerRadius, 65536, 32768);
    this->info.radius = c.radius;
    this->info.centerX = 0;
    this->info.centerY = 0;
    this->info.boxTop = this->info.boxLeft = -c.integerRadius;
    this->info.boxBottom = this->info.boxRight = c.integerRadius + 1;
    const int32_t result = this->Call(c.x, c.y);
    EXPECT_EQ(seen.samplerCalls, c.affected ? 1 : 0) << c.scenario;
    EXPECT_EQ(result, c.affected ? 9 : ErrNone) << c.scenario;
    if (!c.affected) {
      EXPECT_TRUE(this->Copied()) << c.scenario;
    }
  }
}

// A pixel is measured while its longer component is at most 2^19 distance
// steps; one step more and its distance is 2^31 or more in Fixed at either
// precision, beyond even the largest radius. Both sides of that limit, at both
// precisions, with the largest radius and tables that reach it.
TYPED_TEST(DistortPixelTest, LongestMeasuredComponentsMeetTheLargestRadius) {
  this->SetRadius(32768, 0, 0);
  this->info.radius = Int32Max;
  this->info.boxTop = this->info.boxLeft = std::numeric_limits<int32_t>::min();
  this->info.boxBottom = this->info.boxRight = Int32Max;
  this->info.centerX = 0;
  this->info.centerY = 0;
  const struct {
    const char* scenario;
    int32_t width;
    int32_t x, y;
    bool affected;
  } cases[] = {
      {"precision 12: 2^19 - 16 steps, just inside", 640, 32767, 0, true},
      {"precision 12: 2^19 steps, 2^31 in Fixed", 640, 32768, 0, false},
      {"precision 12: the column beyond the limit", 640, 32769, 0, false},
      {"precision 12: a diagonal just inside the largest radius", 640, 23170, -23170, true},
      {"precision 12: two components under the limit, the length beyond", 640, 23171, -23171, false},
      {"precision 14: a column inside the largest radius", 4096, 32767, 0, true},
      {"precision 14: 2^17 steps, 2^31 in Fixed", 4096, 32768, 0, false},
      {"precision 14: a row beyond the limit", 4096, 0, -40000, false},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    this->output.width = c.width;
    const int32_t result = this->Call(c.x, c.y);
    EXPECT_EQ(seen.samplerCalls, c.affected ? 1 : 0) << c.scenario;
    EXPECT_EQ(result, c.affected ? 9 : ErrNone) << c.scenario;
    EXPECT_EQ(this->Copied(), !c.affected) << c.scenario;
  }
}

// The procedure in its plain 32-bit form, with the distance cut to 16 bits as
// it stands; valid wherever no value leaves its range.
struct PlainResult {
  bool sampled;
  Fixed x, y, radius, area;
};
template <class Pixel>
PlainResult PlainDistortPixel(const RenderInfoOf<Pixel>& info, int32_t x, int32_t y) {
  if (x < info.boxLeft || x > info.boxRight || y < info.boxTop || y > info.boxBottom) return {false, 0, 0, 0, 0};
  const int32_t dx = x * 65536 - info.centerX;
  const int32_t dy = y * 65536 - info.centerY;
  const auto dxa = static_cast<int32_t>((info.aspect / 65536.0) * dx);
  const int s = info.output->width >= 2048 || info.output->height >= 2048 ? 14 : 12;
  int32_t larger = std::abs(dxa >> s), smaller = std::abs(dy >> s);
  if (larger < smaller) std::swap(larger, smaller);
  const int32_t length =
      larger == 0
          ? 0
          : static_cast<int32_t>(info.distanceTable->entries[static_cast<size_t>((smaller << 8) / larger)]) * larger >>
                14;
  const int32_t d = static_cast<int32_t>(static_cast<int16_t>(length)) * (1 << s);
  if (d > info.radius) return {false, 0, 0, 0, 0};
  const int32_t i = d >> 15, f = d & 0x7fff;
  const int32_t w0 = info.weights[i], w1 = info.weights[i + 1];
  const int32_t w = w0 + static_cast<int32_t>((w1 - w0) * static_cast<double>(f) / 65536);
  const auto rotation = static_cast<int32_t>(w * static_cast<double>(info.angle) / 65536);
  const double sn = std::sin(rotation / 65536.0), cs = std::cos(rotation / 65536.0);
  const auto sinF = static_cast<int32_t>(sn * 65536 + (sn < 0 ? -0.5 : 0.5));
  const auto cosF = static_cast<int32_t>(cs * 65536 + (cs < 0 ? -0.5 : 0.5));
  const auto g = static_cast<int32_t>(info.aaFactors[i] * static_cast<double>(info.angle) / 65536);
  const int32_t a = std::min(std::abs(g) + 0x8000, 0x100000);
  const auto area = static_cast<int32_t>(static_cast<double>(2 * a) * (2 * a) / 65536);
  double p = dxa * static_cast<double>(cosF) / 65536;
  if (info.aspect != 0x10000) p = info.invAspect * p / 65536;
  const auto q = static_cast<int32_t>(dy * static_cast<double>(sinF) / 65536);
  const auto r = static_cast<int32_t>(dy * static_cast<double>(cosF) / 65536);
  const double sTerm = sinF * static_cast<double>(dxa) / 65536;
  return {true, static_cast<int32_t>((p - q) + info.centerX), static_cast<int32_t>((r + sTerm) + info.centerY), a,
          area};
}

// Wherever the 16-bit distance holds the value, the sound arithmetic gives the
// plain procedure's results bit for bit.
TYPED_TEST(DistortPixelTest, MatchesThePlainProcedureWhereNothingWraps) {
  constexpr int32_t IntegerRadius = 45;
  const auto bell = [](double v) { return std::exp(-4 * v * v); };
  this->SetRadius(IntegerRadius, 0, 0);
  for (int32_t k = 0; k < 2 * IntegerRadius + 2; ++k)
    this->weights[static_cast<size_t>(k)] = static_cast<int32_t>(bell(k / (IntegerRadius * 1.75)) * 65536);
  for (int32_t k = 0; k <= 2 * IntegerRadius; ++k) {
    this->aaFactors[static_cast<size_t>(k)] =
        static_cast<int32_t>(bell(std::abs(k - IntegerRadius) / double{IntegerRadius}) * 0.5 * 65536);
  }
  this->info.radius = 2949120 - 12345;  // a little under 45 pixels
  this->info.centerX = Px(70) + 19661;  // 70.3
  this->info.centerY = Px(50) + 39322;  // 50.6
  this->info.boxTop = 50 - IntegerRadius;
  this->info.boxLeft = 70 - IntegerRadius;
  this->info.boxBottom = 51 + IntegerRadius;
  this->info.boxRight = 71 + IntegerRadius;
  const struct {
    int32_t width;
    Fixed aspect, invAspect, angle;
  } settings[] = {
      {160, 65536, 65536, AngleMinusHalfPi},
      {160, 0x8000, 0x20000, 34315},
      {160, 131072, 32768, -411775},
      {2100, 59578, 72090, AngleMinusQuarterPi},  // precision 14
  };
  int sampled = 0;
  for (const auto& setting : settings) {
    this->output.width = setting.width;
    this->info.aspect = setting.aspect;
    this->info.invAspect = setting.invAspect;
    this->info.angle = setting.angle;
    for (int32_t y = 0; y < 110; ++y) {
      for (int32_t x = 20; x < 130; ++x) {
        seen = Seen{};
        const PlainResult plain = PlainDistortPixel(this->info, x, y);
        this->Call(x, y);
        ASSERT_EQ(seen.samplerCalls, plain.sampled ? 1 : 0) << x << ", " << y;
        if (!plain.sampled) continue;
        ++sampled;
        ASSERT_EQ(seen.x, plain.x) << x << ", " << y;
        ASSERT_EQ(seen.y, plain.y) << x << ", " << y;
        ASSERT_EQ(seen.params.xRadius, plain.radius) << x << ", " << y;
        ASSERT_EQ(seen.params.area, plain.area) << x << ", " << y;
      }
    }
  }
  EXPECT_GT(sampled, 10000);
}

// Offsets of far-off centres and columns leave 32 bits; the source point that
// reaches the sampler saturates instead of wrapping.
TYPED_TEST(DistortPixelTest, ExtremeCentresGiveDefinedResults) {
  this->info.radius = Int32Max;
  this->SetRadius(32768, 0, 0);  // no rotation: the source point is the pixel itself
  this->info.radius = Int32Max;
  this->info.boxTop = this->info.boxLeft = std::numeric_limits<int32_t>::min();
  this->info.boxBottom = this->info.boxRight = Int32Max;
  this->output.width = this->output.height = 65536;

  this->info.centerX = Int32Max;  // 32767.99998 pixels
  this->info.centerY = 0;
  EXPECT_EQ(this->Call(40000, 0), 9);
  EXPECT_EQ(seen.x, Int32Max) << "40000 pixels does not fit Fixed";
  EXPECT_EQ(seen.y, 0);

  seen = Seen{};
  this->info.centerX = std::numeric_limits<int32_t>::min();  // -32768 pixels
  EXPECT_EQ(this->Call(32767, 0), ErrNone) << "65535 pixels away, beyond any radius";
  EXPECT_TRUE(this->Copied());
  EXPECT_EQ(seen.samplerCalls, 0);

  seen = Seen{};
  this->info.aspect = Int32Max;  // a scale that sends every offset far beyond the radius
  this->info.centerX = 0;
  EXPECT_EQ(this->Call(3, 0), ErrNone);
  EXPECT_EQ(seen.samplerCalls, 0);
}

}  // namespace
}  // namespace velko
