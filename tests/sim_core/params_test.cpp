// The host's parameter set: declarations recorded as the module makes them,
// defaults taken from them, slider values kept in range, keyframes evaluated
// at the frame of the time words, points reported in rendered pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/engine/world.h"
#include "sim/host/params.h"
#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

using sim::AngleValue;
using sim::Keyframe;
using sim::PointValue;
using sim::SliderValue;

constexpr double AngleDefaultDegrees = 15;

Fixed Fix(double value) { return sim::ToFixed(value); }

// Declares the three parameters the way the effect does (with a non-zero angle
// default, so that a default is told from an untouched zero).
int32_t DeclareParams(HostCallRecord* in) {
  ParamDecl decl{};
  decl.kind = ParamAngle;
  std::strcpy(decl.name, "Angle");
  decl.u.angle.defaultValue = Fix(AngleDefaultDegrees);
  if (int32_t code = in->AddParam(in->effectRef, ParamAppend, &decl); code != 0) return code;
  decl.kind = ParamFixedSlider;
  std::strcpy(decl.name, "Velko Radius");
  decl.u.slider.value = decl.u.slider.defaultValue = Fix(30);
  decl.u.slider.range1Max = decl.u.slider.range2Max = Fix(100);
  decl.u.slider.displayWord = 1;
  if (int32_t code = in->AddParam(in->effectRef, ParamAppend, &decl); code != 0) return code;
  decl.kind = ParamPoint;
  std::strcpy(decl.name, "Velko Center");
  decl.u.point.x = decl.u.point.defaultX = Fix(50);
  decl.u.point.y = decl.u.point.defaultY = Fix(50);
  return in->AddParam(in->effectRef, ParamAppend, &decl);
}

class ParamsTest : public ProbeHostTest {
 protected:
  void Declare() {
    ASSERT_EQ(Inside([](HostCallRecord* in, EffectReplyRecord*) { return DeclareParams(in); }), 0);
  }

  // Checks index out and in again at the call record's time words.
  ParamDecl Checkout(int32_t index, int32_t* code = nullptr) {
    ParamDecl record{};
    int32_t result = 0;
    Inside([&](HostCallRecord* in, EffectReplyRecord*) {
      result = in->CheckoutParam(in->effectRef, index, in->frameTime, in->frameTimeStep, in->frameTimeScale, &record);
      if (result == 0) in->CheckinParam(in->effectRef, &record);
      return 0;
    });
    if (code != nullptr) {
      *code = result;
    } else {
      EXPECT_EQ(result, 0) << "checkout of " << index;
    }
    return record;
  }

  sim::World layer{640, 480, sim::PixelDepth::Eight};
};

TEST_F(ParamsTest, DeclarationsAreRecordedInOrderWithAppendedIndexes) {
  Declare();
  const auto& declared = host.declaredParams();
  ASSERT_EQ(declared.size(), 3u);
  const int32_t kinds[] = {ParamAngle, ParamFixedSlider, ParamPoint};
  const char* names[] = {"Angle", "Velko Radius", "Velko Center"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(declared[i].index, static_cast<int32_t>(i + 1));
    EXPECT_EQ(declared[i].kind, kinds[i]);
    EXPECT_EQ(declared[i].name, names[i]);
  }
  EXPECT_EQ(declared[2].declaration.u.slider.displayWord, 1u);  // what the shared record carried over
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

TEST_F(ParamsTest, AddParamRefusesIndexesOutsideTheUserRange) {
  for (int32_t index : {0, -2, sim::MaxParamIndex + 1, std::numeric_limits<int32_t>::max()}) {
    int32_t code = 0;
    Inside([&](HostCallRecord* in, EffectReplyRecord*) {
      ParamDecl decl{};
      decl.kind = ParamAngle;
      code = in->AddParam(in->effectRef, index, &decl);
      return 0;
    });
    EXPECT_EQ(code, ErrBadHostCall) << index;
  }
  EXPECT_TRUE(host.declaredParams().empty());
}

struct DefaultCase {
  const char* name;
  HostRatio resolution;
  int32_t layerWidth, layerHeight;  // the input world as rendered
  Fixed centerX, centerY;
};

class ParamDefaults : public ParamsTest, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(ParamDefaults, ComeFromTheDeclarationsWithThePointInPercentOfTheLayer) {
  const DefaultCase& c = GetParam();
  Declare();
  sim::World input(c.layerWidth, c.layerHeight, sim::PixelDepth::Eight);
  host.SetInputLayer(input.record());
  host.SetResolution(c.resolution, c.resolution);
  EXPECT_EQ(Checkout(ParamIndexAngle).u.angle.value, Fix(AngleDefaultDegrees));
  EXPECT_EQ(Checkout(ParamIndexRadius).u.slider.value, Fix(30));
  const ParamDecl center = Checkout(ParamIndexCenter);
  EXPECT_EQ(center.u.point.x, c.centerX);
  EXPECT_EQ(center.u.point.y, c.centerY);
  EXPECT_EQ(center.u.point.defaultX, Fix(50));  // the rest of the record is as declared
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

INSTANTIATE_TEST_SUITE_P(Layers, ParamDefaults,
                         ::testing::Values(DefaultCase{"FullResolution", {1, 1}, 640, 480, Fix(320), Fix(240)},
                                           DefaultCase{"HalfResolution", {1, 2}, 320, 240, Fix(160), Fix(120)},
                                           DefaultCase{"OddSize", {1, 1}, 5, 3, Fix(2.5), Fix(1.5)}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ParamsTest, SliderValuesAreKeptInTheDeclaredRange) {
  Declare();
  const std::pair<double, double> cases[] = {{150, 100}, {-5, 0}, {42.5, 42.5}, {100, 100}, {0, 0}};
  for (const auto& [set, reported] : cases) {
    host.SetParam(ParamIndexRadius, SliderValue{set});
    EXPECT_EQ(Checkout(ParamIndexRadius).u.slider.value, Fix(reported)) << set;
  }
}

TEST_F(ParamsTest, KeyframesAreLinearBetweenKeysAndHeldOutside) {
  Declare();
  // Given out of order on purpose: the host sorts them.
  host.SetParamKeyframes(ParamIndexAngle,
                         {Keyframe{10, AngleValue{100}}, Keyframe{0, AngleValue{0}}, Keyframe{20, AngleValue{50}}});
  struct {
    int32_t frameTime, frameTimeStep;
    double degrees;
  } const cases[] = {
      {-500, 100, 0},  {0, 100, 0}, {500, 100, 50}, {1000, 100, 100}, {1500, 100, 75},
      {2500, 100, 50}, {15, 1, 75}, {1, 4, 2.5},    {7, 0, 0},  // a zero step reads as frame 0
  };
  for (const auto& c : cases) {
    host.SetTime(c.frameTime, c.frameTimeStep, 2400);
    EXPECT_EQ(Checkout(ParamIndexAngle).u.angle.value, Fix(c.degrees)) << c.frameTime << "/" << c.frameTimeStep;
  }
}

TEST_F(ParamsTest, PointsAreSetInLayerPixelsAndReportedInRenderedPixels) {
  Declare();
  host.SetParamKeyframes(ParamIndexCenter, {Keyframe{0, PointValue{100, 60}}, Keyframe{2, PointValue{200, 0}}});
  host.SetResolution({1, 2}, {1, 4});
  host.SetFrame(1);
  const ParamDecl center = Checkout(ParamIndexCenter);
  EXPECT_EQ(center.u.point.x, Fix(75));   // 150 layer pixels at 1/2
  EXPECT_EQ(center.u.point.y, Fix(7.5));  // 30 layer pixels at 1/4
}

TEST_F(ParamsTest, BeforeDeclarationsSetValuesAreReportedWithTheirKind) {
  host.SetParam(ParamIndexRadius, SliderValue{250});  // no range yet, so no clamping
  host.SetParam(ParamIndexAngle, AngleValue{-30});
  const ParamDecl radius = Checkout(ParamIndexRadius);
  EXPECT_EQ(radius.kind, ParamFixedSlider);
  EXPECT_EQ(radius.u.slider.value, Fix(250));
  EXPECT_EQ(Checkout(ParamIndexAngle).u.angle.value, Fix(-30));
  int32_t code = 0;
  Checkout(ParamIndexCenter, &code);
  EXPECT_EQ(code, ErrBadHostCall);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

TEST_F(ParamsTest, ValuesOfTheWrongKindAreRefused) {
  Declare();
  EXPECT_THROW(host.SetParam(ParamIndexAngle, SliderValue{1}), std::invalid_argument);
  EXPECT_THROW(host.SetParamKeyframes(ParamIndexRadius, {Keyframe{0, SliderValue{1}}, Keyframe{1, AngleValue{2}}}),
               std::invalid_argument);
  EXPECT_THROW(host.SetParamKeyframes(ParamIndexRadius, {}), std::invalid_argument);
  EXPECT_THROW(host.SetParam(ParamIndexInput, AngleValue{1}), std::invalid_argument);
  EXPECT_THROW(host.SetParam(sim::MaxParamIndex + 1, AngleValue{1}), std::invalid_argument);
}

TEST_F(ParamsTest, RawRecordsAreReportedByteForByteUntilAValueIsSet) {
  Declare();
  ParamDecl raw;
  std::memset(&raw, 0x5a, sizeof raw);
  raw.kind = ParamFixedSlider;
  raw.u.slider.value = 1;  // 1/65536 percent: no user value gives that
  host.SetRawParam(ParamIndexRadius, raw);
  const ParamDecl reported = Checkout(ParamIndexRadius);
  EXPECT_EQ(std::memcmp(&reported, &raw, sizeof raw), 0);
  host.SetParam(ParamIndexRadius, SliderValue{10});
  EXPECT_EQ(Checkout(ParamIndexRadius).u.slider.value, Fix(10));
  host.ResetParam(ParamIndexRadius);
  EXPECT_EQ(Checkout(ParamIndexRadius).u.slider.value, Fix(30));
}

TEST_F(ParamsTest, IndexZeroIsTheInputLayer) {
  host.SetInputLayer(layer.record());
  const ParamDecl record = Checkout(ParamIndexInput);
  EXPECT_EQ(record.kind, sim::ParamLayerKind);
  EXPECT_EQ(std::memcmp(&record.u.layer.world, layer.record(), sizeof(EffectWorld)), 0);
  host.SetInputLayer(nullptr);
  int32_t code = 0;
  Checkout(ParamIndexInput, &code);
  EXPECT_EQ(code, ErrBadHostCall);
}

TEST_F(ParamsTest, CheckoutsLeftOpenOrCheckinsWithoutCheckoutAreReported) {
  Declare();
  Inside([](HostCallRecord* in, EffectReplyRecord*) {
    ParamDecl record{};
    in->CheckoutParam(in->effectRef, ParamIndexAngle, in->frameTime, in->frameTimeStep, in->frameTimeScale, &record);
    return 0;
  });
  int32_t checkinCode = 0;
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    ParamDecl never{};
    checkinCode = in->CheckinParam(in->effectRef, &never);
    return 0;
  });
  EXPECT_EQ(checkinCode, ErrBadHostCall);
  const auto problems = host.ledgers().problems;
  ASSERT_EQ(problems.size(), 2u) << host.LedgerReport();
  EXPECT_EQ(problems[0], "command 1000 left 1 parameter(s) checked out");
  EXPECT_EQ(problems[1], "CheckinParam of a record that is not checked out");
  EXPECT_EQ(host.ledgers().openParamCheckouts, 0u);
}

}  // namespace
}  // namespace velko::test
