// The drivers with the real module: its whole life leaves the ledgers
// balanced, both ways of rendering agree at every depth, and the host-side
// records (reply presets, PreRender's answer, the call log) behave as documented.
#include <gtest/gtest.h>

#include <string>

#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

using sim::PixelDepth;

// Test base over the real module. Setup is left to each test, because some need to preset reply
// flags first or leave out ParamsSetup.
class LifecycleTest : public ModuleHostTest {
 protected:
  // Not an override of gtest's SetUp, so it runs only where a test calls it. An ASSERT that fails
  // here leaves just this helper, and the calling test goes on with the failure recorded.
  void SetUpModule() {
    ASSERT_EQ(host.GlobalSetup().code, 0);
    ASSERT_EQ(host.ParamsSetup().code, 0);
  }
};

TEST_F(LifecycleTest, AWholeLifeLeavesNothingBehind) {
  // Has to precede GlobalSetup: the preset bits must already stand in the reply when the module
  // adds its own, and the expected words below are the OR of both.
  host.SetPresetReplyFlags(0x1, 0x2);
  const sim::CommandResult setup = host.GlobalSetup();
  EXPECT_EQ(setup.code, 0);
  EXPECT_EQ(setup.flags, 0x1 | EffectGlobalFlags);  // the host's bits survive
  EXPECT_EQ(setup.flags2, 0x2 | EffectGlobalFlags2);
  EXPECT_EQ(host.reply().version, EffectVersionWord);
  EXPECT_NE(host.callRecord().globalHandle, nullptr);
  EXPECT_EQ(host.ledgers().liveHandles, 1u);  // the GlobalBlock
  EXPECT_EQ(host.ledgers().registeredStringTables, 1u);
  // One handle and one string table are live here, yet the host counts as balanced: between
  // GlobalSetup and GlobalSetdown both are allowed to stay.
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();

  const sim::CommandResult about = host.About();
  // rfind with position 0 matches only at the start, so this is a prefix check and the rest of the
  // text is free to change.
  EXPECT_EQ(about.message.rfind("Velko, v2.4", 0), 0u) << about.message;
  EXPECT_FALSE(about.showsMessage());
  EXPECT_EQ(host.ParamsSetup().code, 0);
  EXPECT_EQ(host.declaredParams().size(), 3u);
  EXPECT_EQ(host.reply().paramCount, ParamCount);

  EXPECT_EQ(host.GlobalSetdown().code, 0);
  EXPECT_EQ(host.callRecord().globalHandle, nullptr);
  const sim::Ledgers ledgers = host.ledgers();
  EXPECT_EQ(ledgers.liveHandles, 0u);
  EXPECT_EQ(ledgers.registeredStringTables, 0u);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

TEST_F(LifecycleTest, TheDriversStartFromAFreshReply) {
  SetUpModule();
  // Spoils the reply with the flag and text that would make showsMessage true if About were handed
  // the old record.
  host.reply().flags = FlagShowMessage;
  host.reply().message[0] = 'x';
  const sim::CommandResult about = host.About();
  EXPECT_FALSE(about.showsMessage());
  // Fresh does not mean all zero: the reply must still carry the same globalHandle as the call
  // record.
  EXPECT_EQ(host.reply().globalHandle, host.callRecord().globalHandle);
}

// The name becomes the suffix of the gtest name, so it must be unique and hold only letters and
// digits.
struct RenderCase {
  const char* name;
  PixelDepth depth;
};

class RenderPaths : public LifecycleTest, public ::testing::WithParamInterface<RenderCase> {};

// Render and PreRender + RegionRender are two roads to the same pixels.
TEST_P(RenderPaths, RenderAndSmartRenderGiveTheSamePixels) {
  SetUpModule();
  const sim::World input = sim::MakeTestPattern(96, 64, GetParam().depth);
  sim::World direct(96, 64, GetParam().depth);
  sim::World smart(96, 64, GetParam().depth);
  // A nonzero angle is essential, since a zero angle copies the input and the check that something
  // was swirled would fail.
  host.SetParam(ParamIndexAngle, sim::AngleValue{90});

  const sim::CommandResult rendered = host.Render(input, direct);
  EXPECT_EQ(rendered.code, 0) << rendered.message;
  PreRenderOutput answer{};
  const sim::CommandResult smartRendered = host.SmartRender(input, smart, &answer);
  EXPECT_EQ(smartRendered.code, 0) << smartRendered.message;

  // Without this check, two paths that both merely copied the input would pass the comparison that
  // follows.
  EXPECT_FALSE(sim::SamePixels(direct, input));  // something was swirled
  EXPECT_TRUE(sim::SamePixels(direct, smart));
  EXPECT_EQ(answer.firstRect.right, 96);
  EXPECT_EQ(answer.secondRect.bottom, 64);
  EXPECT_EQ(answer.flagByte, 1);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

INSTANTIATE_TEST_SUITE_P(Depths, RenderPaths,
                         ::testing::Values(RenderCase{"Eight", PixelDepth::Eight},
                                           RenderCase{"Sixteen", PixelDepth::Sixteen},
                                           RenderCase{"Float", PixelDepth::Float}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(LifecycleTest, CheckoutLayerReportsTheInputsExtentAndWholeRect) {
  SetUpModule();
  sim::World input = sim::MakeTestPattern(40, 30, PixelDepth::Eight);
  // An extent smaller than the 40x30 world makes the two answers differ: firstRect follows the
  // extent (left 5, bottom 26), while secondRect spans the full width from 0 to 40.
  input.setExtent(HostRect{5, 6, 35, 26});
  sim::World output(40, 30, PixelDepth::Eight);
  PreRenderOutput answer{};
  host.SmartRender(input, output, &answer);
  EXPECT_EQ(answer.firstRect.left, 5);
  EXPECT_EQ(answer.firstRect.bottom, 26);
  EXPECT_EQ(answer.secondRect.left, 0);
  EXPECT_EQ(answer.secondRect.right, 40);
}

TEST_F(LifecycleTest, PerPixelCallsAreLoggedOnlyWhenTraced) {
  SetUpModule();
  const sim::World input = sim::MakeTestPattern(32, 24, PixelDepth::Eight);
  sim::World output(32, 24, PixelDepth::Eight);
  host.SetParam(ParamIndexAngle, sim::AngleValue{45});
  // Drops what the setup commands logged, so the counts below come from this render alone.
  host.ClearCallLog();
  ASSERT_EQ(host.Render(input, output).code, 0);
  EXPECT_EQ(host.callCount(sim::Op::Iterate8), 1u);
  EXPECT_EQ(host.callCount(sim::Op::PixelCall), 0u);
  EXPECT_EQ(host.callCount(sim::Op::AreaSample8), 0u);
  // The weight function is counted without tracing too, as it is not one of the per-pixel calls.
  EXPECT_GT(host.callCount(sim::Op::WeightFunction), 0u);

  host.SetTracePerPixelCalls(true);
  host.ClearCallLog();
  ASSERT_EQ(host.Render(input, output).code, 0);
  EXPECT_EQ(host.callCount(sim::Op::PixelCall), 32u * 24u);
  const uint64_t samples = host.callCount(sim::Op::AreaSample8);
  // Of 32 * 24 = 768 pixel calls, fewer than 768 sample, so at least one pixel is finished without
  // sampling; each sample is matched by one sine in the totals.
  EXPECT_GT(samples, 0u);
  EXPECT_LT(samples, 32u * 24u);
  EXPECT_EQ(host.callCount(sim::Op::Sin), samples);
  size_t logged = 0;
  // Counting the entries by hand ties the log to the counter. The two agree only while the log
  // stays below its limit, since later calls are counted but not logged.
  for (const sim::CallEntry& entry : host.callLog()) logged += entry.op == sim::Op::AreaSample8 ? 1 : 0;
  EXPECT_EQ(logged, samples);
}

TEST_F(LifecycleTest, RenderingWithoutParamsSetupUsesDirectlySetValues) {
  ASSERT_EQ(host.GlobalSetup().code, 0);
  const sim::World input = sim::MakeTestPattern(32, 24, PixelDepth::Sixteen);
  sim::World output(32, 24, PixelDepth::Sixteen);
  host.SetParam(ParamIndexAngle, sim::AngleValue{0});
  host.SetParam(ParamIndexRadius, sim::SliderValue{30});
  // The centre is the middle of the 32x24 frame and the radius is not zero, which leaves the zero
  // angle as the reason for unchanged pixels.
  host.SetParam(ParamIndexCenter, sim::PointValue{16, 12});
  EXPECT_EQ(host.Render(input, output).code, 0);
  EXPECT_TRUE(sim::SamePixels(input, output));  // a zero angle copies
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

}  // namespace
}  // namespace velko::test
