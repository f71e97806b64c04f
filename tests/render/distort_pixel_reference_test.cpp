// The pixel functions against a straightforward reference of the per-pixel
// arithmetic, written step by step in double with branchy conversions, over
// random settings and pixels that reach every range edge: the same pixels
// copied, the same host calls in the same order with the same arguments, and
// the same SampleParams byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/codes.h"
#include "render/distance.h"
#include "render/distort_pixel.h"
#include "render/render_info.h"
#include "tests/render/distort_pixel_of.h"

namespace velko {
namespace {

constexpr int32_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t Int32Min = std::numeric_limits<int32_t>::min();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Infinity = std::numeric_limits<double>::infinity();

// --- The reference ---------------------------------------------------------

int32_t ReferenceTrunc(double value) {
  // NaN goes first because it fails both comparisons below and would reach the cast, where its
  // conversion is undefined.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return Int32Max;
  // The bound is one below Int32Min: -2147483648.5 still truncates to Int32Min, so only values
  // from -2147483649 down need saturating.
  if (value <= -2147483649.0) return Int32Min;
  return static_cast<int32_t>(value);
}

int32_t ReferenceSaturate(int64_t value) {
  if (value > Int32Max) return Int32Max;
  if (value < Int32Min) return Int32Min;
  return static_cast<int32_t>(value);
}

// Converts to Fixed with halves away from zero: 2.5 / 65536 becomes 3 and -2.5 / 65536 becomes -3.
// NaN takes the second branch and ends as 0.
Fixed ReferenceRound(double value) {
  if (value < 0) return ReferenceTrunc(value * 65536 - 0.5);
  return ReferenceTrunc(value * 65536 + 0.5);
}

// The length procedure on 64-bit magnitudes, saturated at the int32 range.
int32_t ReferenceDistance(const DistanceTable& table, int32_t a, int32_t b) {
  // Widened before taking the magnitude, since that of Int32Min is 2^31 and does not fit 32 bits.
  int64_t larger = std::abs(int64_t{a});
  int64_t smaller = std::abs(int64_t{b});
  if (larger < smaller) std::swap(larger, smaller);
  if (larger == 0) return 0;
  // With the shorter side on top the index stays within 0 to 256. Sides 3 and 4 give 192, whose
  // entry 20480 times 4, shifted by 14, is 5.
  const int64_t index = smaller * 256 / larger;
  return ReferenceSaturate(int64_t{table.entries[static_cast<size_t>(index)]} * larger >> 14);
}

// What one pixel call must do: whether it copies, and otherwise the host calls.
struct Outcome {
  bool copied = false;
  // Stays 0 for a copied pixel, so the comparison also demands that a copy returns 0.
  int32_t result = 0;
  // Vectors rather than single values, so that a repeated or missing call shows up as a
  // difference.
  std::vector<double> sinArguments, cosArguments;
  std::vector<char> callOrder;  // 's', 'c', 'a'
  Fixed x = 0, y = 0;
  SampleParams params{};
};

// Predicts one pixel call from the same RenderInfo. It really calls info's sine and cosine but
// only notes the sampler call, so recording must be null while it runs.
template <class Pixel>
Outcome ReferencePixel(const RenderInfoOf<Pixel>& info, int32_t x, int32_t y) {
  Outcome outcome;
  // All four bounds are inclusive: a pixel on boxRight or boxBottom still goes on to the distance
  // test.
  if (x < info.boxLeft || x > info.boxRight || y < info.boxTop || y > info.boxBottom) {
    outcome.copied = true;
    return outcome;
  }
  // In 64 bits because a column of 32768 or more, times 65536, no longer fits an int32.
  const int64_t dx = int64_t{x} * 65536 - info.centerX;
  const int64_t dy = int64_t{y} * 65536 - info.centerY;
  const int64_t dxa =
      info.aspect == 65536 ? dx : static_cast<int64_t>(std::trunc((info.aspect / 65536.0) * static_cast<double>(dx)));
  // A step is 1/16 pixel at 12 and 1/4 pixel at 14; one side reaching 2048 is enough for the
  // coarser one.
  const int s = info.output->width >= 2048 || info.output->height >= 2048 ? 14 : 12;
  // The shifts round down, so at 12 an offset of 4095 counts as 0 steps but -1 counts as one step.
  // Shifting back makes d a Fixed length again, in whole steps.
  const int64_t d =
      int64_t{ReferenceDistance(*info.distanceTable, ReferenceSaturate(dxa >> s), ReferenceSaturate(dy >> s))} << s;
  // A distance equal to the radius is still affected. This test also bounds the table index below,
  // and a negative radius copies everything.
  if (d > info.radius) {
    outcome.copied = true;
    return outcome;
  }
  // One table entry per half pixel; f is what remains, 0 to 32767.
  const auto i = static_cast<size_t>(d >> 15);
  const auto f = static_cast<double>(d & 0x7fff);
  const int64_t w0 = info.weights[i], w1 = info.weights[i + 1];
  // Dividing by 65536 keeps the fraction below one half. A quarter pixel out, f is 16384, so
  // weights 65536 and 0 give 49152.
  const int32_t w = ReferenceSaturate(w0 + static_cast<int64_t>(std::trunc(static_cast<double>(w1 - w0) * f / 65536)));
  const int32_t rotationFixed = ReferenceTrunc(static_cast<double>(w) * info.angle / 65536);
  const double rotation = rotationFixed / 65536.0;
  outcome.sinArguments.push_back(rotation);
  outcome.callOrder.push_back('s');
  // Sine is asked before cosine; callOrder holds the pixel function to that order.
  const Fixed sinF = ReferenceRound(info.sinFn(rotation));
  outcome.cosArguments.push_back(rotation);
  outcome.callOrder.push_back('c');
  const Fixed cosF = ReferenceRound(info.cosFn(rotation));
  const int32_t g = ReferenceTrunc(static_cast<double>(info.aaFactors[i]) * info.angle / 65536);
  // Half a pixel is the least radius and 16 pixels the most. A factor of 32768 at angle -102944
  // gives g = -51472, hence 84240. The magnitude is taken in 64 bits because g can be Int32Min.
  const int64_t a = std::min<int64_t>(std::abs(int64_t{g}) + 0x8000, 0x100000);
  // Copying the whole template first carries over source and the host-owned bytes; only the three
  // fields below are replaced.
  outcome.params = info.sampleParams;
  outcome.params.xRadius = static_cast<Fixed>(a);
  outcome.params.yRadius = static_cast<Fixed>(a);
  outcome.params.area = ReferenceTrunc(static_cast<double>(2 * a) * static_cast<double>(2 * a) / 65536);
  // p and sTerm stay in double while q and r are truncated to whole Fixed units. Truncating at
  // other places could change the last bit of the source point.
  double p = static_cast<double>(dxa) * cosF / 65536;
  if (info.aspect != 65536) p = info.invAspect * p / 65536;
  const int32_t q = ReferenceTrunc(static_cast<double>(dy) * sinF / 65536);
  const int32_t r = ReferenceTrunc(static_cast<double>(dy) * cosF / 65536);
  const double sTerm = sinF * static_cast<double>(dxa) / 65536;
  // The centre is added before the final truncation, so rounding toward zero applies to the
  // absolute coordinate, not to the offset.
  outcome.x = ReferenceTrunc((p - q) + info.centerX);
  outcome.y = ReferenceTrunc((r + sTerm) + info.centerY);
  outcome.callOrder.push_back('a');
  // The value RecordingSampler returns, so the two must change together; it shows that the
  // sampler's result is passed on.
  outcome.result = 7;
  return outcome;
}

// --- The fake host ---------------------------------------------------------

// Either the true sine and cosine or fixed answers, some out of every range.
struct MathAnswers {
  bool trueMaths = true;
  double sine = 0, cosine = 1;
};
// Globals, because the host functions are plain pointers without a context argument. Answers must
// stay the same between the reference run and the real one.
MathAnswers answers;
Outcome* recording = nullptr;

double RecordingSin(double value) {
  // Null during the reference run, which keeps its own record of the calls.
  if (recording != nullptr) {
    recording->sinArguments.push_back(value);
    recording->callOrder.push_back('s');
  }
  return answers.trueMaths ? std::sin(value) : answers.sine;
}
double RecordingCos(double value) {
  if (recording != nullptr) {
    recording->cosArguments.push_back(value);
    recording->callOrder.push_back('c');
  }
  return answers.trueMaths ? std::cos(value) : answers.cosine;
}
// Leaves the output pixel untouched, so a sampled pixel is not mistaken for a copied one. It needs
// recording set, which holds as the reference never calls it.
template <class Pixel>
int32_t RecordingSampler(EffectRef, Fixed x, Fixed y, const SampleParams* params, Pixel*) {
  recording->callOrder.push_back('a');
  recording->x = x;
  recording->y = y;
  recording->params = *params;
  return 7;
}

// --- Random settings -------------------------------------------------------

class SettingMaker {
 public:
  explicit SettingMaker(uint64_t seed) : random_(seed) {}

  int32_t Int32() { return static_cast<int32_t>(static_cast<uint32_t>(random_())); }
  int32_t Between(int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(random_); }
  bool OneIn(int n) { return Between(0, n - 1) == 0; }
  // Every element of a braced list is evaluated before the choice, so an Int32() inside one uses
  // up a draw even when it is not picked.
  template <class T, size_t N>
  T OneOf(const T (&values)[N]) {
    return values[static_cast<size_t>(Between(0, static_cast<int32_t>(N) - 1))];
  }
  // A Fixed value: mostly a few thousand pixels, sometimes anything.
  Fixed Position() {
    return OneIn(8) ? OneOf({Int32Min, Int32Max, Int32Min + 1, 0, Int32()}) : Between(-5000 << 16, 5000 << 16);
  }

 private:
  std::mt19937_64 random_;
};

// info points into this object's own members and vectors, so a copy would still refer to the
// original; use it where it was built.
template <class Pixel>
struct RandomSetting {
  DistanceTable distanceTable{};
  EffectWorld output{};
  EffectWorld source{};
  // The first sampler is null, so a pixel function that called it would crash.
  SamplerPairOf<Pixel> pair{nullptr, RecordingSampler<Pixel>};
  std::vector<int32_t> weights, aaFactors;
  RenderInfoOf<Pixel> info{};

  explicit RandomSetting(SettingMaker& make) {
    BuildDistanceTable(&distanceTable);
    // 2047 and 2048 lie on either side of the switch in distance precision.
    output.width = make.OneOf({100, 640, 2047, 2048, 3840, 65536});
    output.height = make.OneOf({100, 480, 2047, 2048, 2160});
    info.centerX = make.Position();
    info.centerY = make.Position();
    // Up to the whole int32 range, though mostly a few hundred pixels.
    info.radius =
        make.OneIn(6) ? make.OneOf({-1, 0, 1, 65536, Int32Max, make.Between(0, Int32Max)}) : make.Between(0, 700 << 16);
    // One more than the whole pixels of the radius: 65536 gives 2, and so a box reaching 2 pixels
    // out and tables of 6 and 5 entries.
    const int32_t integerRadius = info.radius <= 0 ? 0 : (info.radius >> 16) + 1;
    const int32_t cx = info.centerX >> 16, cy = info.centerY >> 16;
    if (make.OneIn(10)) {
      info.boxTop = make.Int32();
      info.boxLeft = make.Int32();
      info.boxBottom = make.OneIn(2) ? Int32Max : make.Int32();
      info.boxRight = make.OneIn(2) ? Int32Max : make.Int32();
    } else {
      info.boxTop = cy - integerRadius;
      info.boxLeft = cx - integerRadius;
      info.boxBottom = cy + 1 + integerRadius;
      info.boxRight = cx + 1 + integerRadius;
    }
    info.aspect = make.OneIn(2)
                      ? 65536
                      : make.OneOf({0x8000, 0x20000, 59578, 72090, -65536, 0, 1, Int32Max, Int32Min, make.Int32()});
    // Drawn independently of aspect, not as its reciprocal; the comparison needs only the same
    // arithmetic, not a sensible picture.
    info.invAspect = make.OneIn(3) ? make.Int32() : make.OneOf({65536, 0x8000, 0x20000, 72090, 59578});
    info.angle = make.OneIn(4) ? make.Int32() : make.OneOf({-102944, 102944, -51472, -1144, 411775, 65536, 0});
    const bool wildTables = make.OneIn(4);
    // Just enough for any d up to the radius: i is at most 2 * integerRadius - 1, or 0 at radius
    // 0, and the weights are also read at i + 1.
    weights.resize(static_cast<size_t>(2 * integerRadius + 2));
    aaFactors.resize(static_cast<size_t>(2 * integerRadius + 1));
    const auto span = static_cast<double>(weights.size());
    for (size_t k = 0; k < weights.size(); ++k) {
      const auto distance = static_cast<double>(k) / span;
      // A bell falling from 65536 at the centre to about 1200 at the last entry.
      weights[k] = wildTables ? make.Int32() : static_cast<int32_t>(65536 * std::exp(-4 * distance * distance));
    }
    for (int32_t& factor : aaFactors) factor = wildTables ? make.Int32() : make.Between(0, 32768);
    info.weights = weights.data();
    info.aaFactors = aaFactors.data();
    info.effectRef = reinterpret_cast<EffectRef>(&source);
    info.sampleParams.source = &source;
    // A recognisable pattern, so losing or clearing these bytes fails the final memcmp.
    std::memset(info.sampleParams.hostOwned0, 0x5a, sizeof info.sampleParams.hostOwned0);
    info.samplers = &pair;
    info.cosFn = RecordingCos;
    info.sinFn = RecordingSin;
    info.distanceTable = &distanceTable;
    info.output = &output;
  }
};

template <class Pixel>
class DistortPixelReferenceTest : public ::testing::Test {};
using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(DistortPixelReferenceTest, PixelTypes);

TYPED_TEST(DistortPixelReferenceTest, RandomSettingsMatchTheReferenceBitForBit) {
  using Pixel = TypeParam;
  SettingMaker make(20261222);
  // Times 65536, 32768.0 and -32769.0 fall just outside int32, and the 2.5 / 65536 pair lands on a
  // rounding half.
  const double specialAnswers[] = {NaN,         Infinity,     -Infinity, 1e300, -1e300, 32768.0, -32769.0,
                                   2.5 / 65536, -2.5 / 65536, 0.0,       -0.0,  1.0,    -1.0,    0.7071};
  int affected = 0, copied = 0;
  for (int settingIndex = 0; settingIndex < 600; ++settingIndex) {
    RandomSetting<Pixel> setting(make);
    const RenderInfoOf<Pixel>& info = setting.info;
    answers.trueMaths = !make.OneIn(4);
    answers.sine = make.OneOf(specialAnswers);
    answers.cosine = make.OneOf(specialAnswers);
    const int32_t cx = info.centerX >> 16, cy = info.centerY >> 16;
    // Three pixels more than the radius, so draws fall on both sides of the circle's edge; the cap
    // keeps huge radii near the centre.
    const int32_t reach = std::min(info.radius >> 16, 3000) + 3;
    for (int pixel = 0; pixel < 400; ++pixel) {
      int32_t x, y;
      if (make.OneIn(16)) {
        x = make.OneIn(2) ? make.Int32() : make.OneOf({Int32Min, Int32Max, info.boxLeft, info.boxRight});
        y = make.OneIn(2) ? make.Int32() : make.OneOf({Int32Min, Int32Max, info.boxTop, info.boxBottom});
      } else {
        x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{cx} + make.Between(-reach, reach), Int32Min, Int32Max));
        y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{cy} + make.Between(-reach, reach), Int32Min, Int32Max));
      }
      recording = nullptr;
      const Outcome expected = ReferencePixel(info, x, y);

      Outcome actual;
      recording = &actual;
      Pixel in{}, out{};
      // out stays zero while in is patterned, so equal bytes mean that the pixel was really
      // copied.
      std::memset(&in, 0xc3, sizeof in);
      actual.result = DistortPixelOf<Pixel>(&setting.info, x, y, &in, &out);
      actual.copied = std::memcmp(&in, &out, sizeof in) == 0 && actual.callOrder.empty();
      recording = nullptr;

      const auto where = ::testing::Message() << "setting " << settingIndex << " pixel (" << x << ", " << y << ")";
      ASSERT_EQ(actual.copied, expected.copied) << where;
      ASSERT_EQ(actual.result, expected.result) << where;
      ASSERT_EQ(actual.callOrder, expected.callOrder) << where;
      if (expected.copied) {
        ++copied;
        // A copied outcome has no arguments, point or params to compare.
        continue;
      }
      ++affected;
      ASSERT_EQ(actual.sinArguments, expected.sinArguments) << where;
      ASSERT_EQ(actual.cosArguments, expected.cosArguments) << where;
      ASSERT_EQ(actual.x, expected.x) << where;
      ASSERT_EQ(actual.y, expected.y) << where;
      ASSERT_EQ(std::memcmp(&actual.params, &expected.params, sizeof(SampleParams)), 0) << where;
    }
  }
  // Both kinds in good numbers, or the comparison proves little.
  EXPECT_GT(affected, 50000);
  EXPECT_GT(copied, 20000);
}

}  // namespace
}  // namespace velko
