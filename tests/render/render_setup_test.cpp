// The frame commands through the host stand-in: the host calls a render makes
// and their order, the geometry they carry, the copy when there is nothing to
// do, and every failure row, at each depth and in both ways of rendering.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

using sim::Op;
using sim::PixelDepth;

std::vector<std::string> OpNames(const std::vector<sim::CallEntry>& calls) {
  std::vector<std::string> names;
  for (const sim::CallEntry& entry : calls) names.push_back(sim::OpName(entry.op));
  return names;
}

// Builds the full call sequence of a frame that really swirls. The weighting function is called 2r
// + 1 times after the first lock and 2r + 2 times after the second, so r = 240 gives 481 and then
// 482 calls.
std::vector<std::string> ExpectedFrameOps(PixelDepth depth, Mode mode, int32_t integerRadius) {
  const bool isFloat = depth == PixelDepth::Float;
  std::vector<Op> ops;
  if (mode == Mode::SmartRender) ops = {Op::CheckoutLayer, Op::CheckoutLayerPixels, Op::CheckoutOutput};
  // The first three calls find the pixel depth. Each parameter is then checked in before the next
  // is checked out, and the square root for the diagonal comes after all three.
  for (Op op : {Op::AcquireService, Op::GetPixelFormat, Op::ReleaseService, Op::CheckoutParam, Op::CheckinParam,
                Op::CheckoutParam, Op::CheckinParam, Op::CheckoutParam, Op::CheckinParam, Op::Sqrt}) {
    ops.push_back(op);
  }
  // The float samplers are taken before any table is allocated, so a failure here leaves no table
  // to give back.
  if (isFloat) ops.push_back(Op::AcquireService);
  // Both tables are allocated before either is locked, which is why a failed allocation shows no
  // lock in the log.
  for (Op op : {Op::GetCallbackAddress, Op::NewHandle, Op::NewHandle, Op::LockHandle}) ops.push_back(op);
  ops.insert(ops.end(), static_cast<size_t>(2 * integerRadius + 1), Op::WeightFunction);
  ops.push_back(Op::LockHandle);
  ops.insert(ops.end(), static_cast<size_t>(2 * integerRadius + 2), Op::WeightFunction);
  // The iteration service is held just around the iteration. It is released first and the samplers
  // second, both before the tables go back.
  if (isFloat) ops.push_back(Op::AcquireService);
  ops.push_back(IterateOp(depth));
  if (isFloat) {
    ops.push_back(Op::ReleaseService);
    ops.push_back(Op::ReleaseService);
  }
  // Each table is unlocked and disposed before the next one is touched.
  for (Op op : {Op::UnlockHandle, Op::DisposeHandle, Op::UnlockHandle, Op::DisposeHandle}) ops.push_back(op);
  std::vector<std::string> names;
  for (Op op : ops) names.push_back(sim::OpName(op));
  return names;
}

// Each TEST_P below runs once for every pairing of pixel depth and render mode, so its
// expectations must hold for all pairings or branch on depth() and mode().
class FrameTest : public ::testing::TestWithParam<std::tuple<PixelDepth, Mode>> {
 protected:
  PixelDepth depth() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
  // A fatal failure in SetUp keeps the test body from running with a null module. BuiltModule
  // passes on only the module, so the load is repeated here, on failure, to get the error text.
  void SetUp() override { ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error; }
};

// Output 640 x 480 at full resolution, square pixels, 90 degrees, radius 30 %,
// centre (320, 240): radius 240 pixels, box rows 0 to 481 and columns 80 to 561.
TEST_P(FrameTest, WorkedFrameCallsTheHostInOrder) {
  // MakeHost clears the log after the set-up commands, so the calls seen below belong to the
  // render alone.
  auto host = MakeHost({90, 30, 320, 240});
  sim::World input = sim::MakeTestPattern(640, 480, depth());
  sim::World output(640, 480, depth());
  const sim::CommandResult result = RenderFrame(*host, mode(), input, output);
  EXPECT_EQ(result.code, ErrNone) << result.message;
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();

  const std::vector<sim::CallEntry> calls = FrameCalls(*host);
  EXPECT_EQ(OpNames(calls), ExpectedFrameOps(depth(), mode(), 240));

  const auto checkouts = CallsOf(calls, Op::CheckoutParam);
  // The counts are asserted, not just expected, because the lines after them index into the
  // vectors.
  ASSERT_EQ(checkouts.size(), 3u);
  EXPECT_EQ(checkouts[0].index, ParamIndexRadius);
  EXPECT_EQ(checkouts[1].index, ParamIndexCenter);
  EXPECT_EQ(checkouts[2].index, ParamIndexAngle);
  // The argument is the squared diagonal: 640 * 640 + 480 * 480 = 409600 + 230400 = 640000. Its
  // root is 800, and 30 % of that is the radius of 240.
  EXPECT_EQ(CallsOf(calls, Op::Sqrt).at(0).argument, 640000.0);
  EXPECT_EQ(CallsOf(calls, Op::GetCallbackAddress).at(0).index, CallbackIdWeight);

  const auto allocations = CallsOf(calls, Op::NewHandle);
  ASSERT_EQ(allocations.size(), 2u);
  // With four bytes per entry, 2 * 240 + 2 = 482 weights and 2 * 240 + 1 = 481 factors. The order
  // matters, since the failure tests pick an allocation by its number.
  EXPECT_EQ(allocations[0].size, 482u * 4);  // GaussianWeights
  EXPECT_EQ(allocations[1].size, 481u * 4);  // AntiAliasFactors
  const auto locks = CallsOf(calls, Op::LockHandle);
  const auto unlocks = CallsOf(calls, Op::UnlockHandle);
  const auto disposals = CallsOf(calls, Op::DisposeHandle);
  ASSERT_EQ(locks.size(), 2u);
  ASSERT_EQ(unlocks.size(), 2u);
  ASSERT_EQ(disposals.size(), 2u);
  // The first table locked is filled with 2r + 1 values (the anti-aliasing
  // factors, see the order above); the other table is given back first.
  EXPECT_NE(locks[0].pointer, locks[1].pointer);
  EXPECT_EQ(unlocks[0].pointer, locks[1].pointer) << "the gaussian weights are given back first";
  EXPECT_EQ(disposals[0].pointer, locks[1].pointer);
  EXPECT_EQ(unlocks[1].pointer, locks[0].pointer);
  EXPECT_EQ(disposals[1].pointer, locks[0].pointer);

  const auto iterations = CallsOf(calls, IterateOp(depth()));
  ASSERT_EQ(iterations.size(), 1u);
  // The iteration covers the whole output, not just the swirl's box: columns run from 0 to 640
  // although the box spans 80 to 561.
  EXPECT_EQ(iterations[0].rowCount, 480);
  EXPECT_EQ(iterations[0].rect.left, 0);
  EXPECT_EQ(iterations[0].rect.top, 0);
  EXPECT_EQ(iterations[0].rect.right, 640);
  EXPECT_EQ(iterations[0].rect.bottom, 480);

  if (depth() == PixelDepth::Float) {
    const auto acquisitions = CallsOf(calls, Op::AcquireService);
    const auto releases = CallsOf(calls, Op::ReleaseService);
    // Acquisition 0 is the world service used to find the depth, already released before the two
    // float services are taken. The checks therefore start at index 1.
    ASSERT_EQ(acquisitions.size(), 3u);
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(acquisitions[1].name, "PF SamplingFloat Suite");
    EXPECT_EQ(acquisitions[1].version, 1);
    EXPECT_EQ(acquisitions[2].name, "PF iterateFloat Suite");
    EXPECT_EQ(releases[1].name, "PF iterateFloat Suite");
    EXPECT_EQ(releases[2].name, "PF SamplingFloat Suite") << "released before the tables";
  }
}

// Radius 2 pixels (output 4 x 3, diagonal 5, radius 40 %): the weighting
// function is asked 5 times for the anti-aliasing factors, then 6 times for
// the weights, at these arguments.
TEST_P(FrameTest, WeightingFunctionIsSampledAtEveryHalfPixel) {
  // The diagonal of 4 x 3 is 5, and 40 % of it is exactly 2, so no rounding blurs the expected
  // arguments.
  auto host = MakeHost({90, 40, 2, 1});
  sim::World input = sim::MakeTestPattern(4, 3, depth());
  sim::World output(4, 3, depth());
  EXPECT_EQ(RenderFrame(*host, mode(), input, output).code, ErrNone);
  std::vector<double> arguments;
  for (const sim::CallEntry& entry : CallsOf(FrameCalls(*host), Op::WeightFunction))
    arguments.push_back(entry.argument);
  // The first five values are the distances 2, 1, 0, 1, 2 divided by the radius 2. The other six
  // are 0 to 5 divided by 3.5. The comparison is exact, so the arguments must match to the last
  // bit.
  EXPECT_EQ(arguments, (std::vector<double>{1, 0.5, 0, 0.5, 1, 0, 1 / 3.5, 2 / 3.5, 3 / 3.5, 4 / 3.5, 5 / 3.5}));
  // Six weights, 2 * 2 + 2, at four bytes each.
  EXPECT_EQ(CallsOf(FrameCalls(*host), Op::NewHandle).at(0).size, 6u * 4);
}

// The radius follows the output's diagonal, not the input's.
TEST_P(FrameTest, RadiusFollowsTheOutputWorld) {
  // Half of the output's diagonal of 141.42 is 70.71. The input's diagonal would give 141.42
  // pixels, so the table sizes tell the two apart.
  auto host = MakeHost({90, 50, 50, 50});
  sim::World input = sim::MakeTestPattern(200, 200, depth());
  sim::World output(100, 100, depth());
  RenderFrame(*host, mode(), input, output);
  const auto allocations = CallsOf(FrameCalls(*host), Op::NewHandle);
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].size, 144u * 4);  // 70.71 pixels: r = 71
  EXPECT_EQ(allocations[1].size, 143u * 4);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

// Either value being zero is enough for the copy, whatever the other is: an angle of 0 copies even
// at 100 %, and a radius of 0 copies even at -720 degrees.
TEST_P(FrameTest, ZeroAngleOrRadiusCopiesTheInput) {
  const struct { double angle, radius; } cases[] = {{0, 30}, {90, 0}, {-720, 0}, {0, 100}};
  for (const auto& c : cases) {
    auto host = MakeHost({c.angle, c.radius, 20, 15});
    sim::World input = sim::MakeTestPattern(40, 30, depth());
    sim::World output(40, 30, depth());
    EXPECT_EQ(RenderFrame(*host, mode(), input, output).code, ErrNone);
    EXPECT_TRUE(sim::SamePixels(input, output)) << c.angle << " degrees, " << c.radius << " %";
    std::vector<std::string> expected;
    if (mode() == Mode::SmartRender) expected = {"CheckoutLayer", "CheckoutLayerPixels", "CheckoutOutput"};
    // All three parameters are read before the decision to copy. Neither a square root nor a table
    // follows, so the frame ends with CopyWorld.
    for (const char* name : {"AcquireService", "GetPixelFormat", "ReleaseService", "CheckoutParam", "CheckinParam",
                             "CheckoutParam", "CheckinParam", "CheckoutParam", "CheckinParam", "CopyWorld"}) {
      expected.push_back(name);
    }
    EXPECT_EQ(OpNames(FrameCalls(*host)), expected);
    EXPECT_TRUE(host->Balanced()) << host->LedgerReport();

    // The copy's own result is the render's.
    auto failing = MakeHost({c.angle, c.radius, 20, 15});
    // A fault names the operation, which of its calls is hit, counted from 1, and the code that
    // call answers with. Here the first copy answers 7.
    failing->InjectFault({Op::CopyWorld, 1, 7});
    EXPECT_EQ(RenderFrame(*failing, mode(), input, output).code, 7);
  }
}

// Each row makes one host operation fail and states what the render gives back
// and reports; every row must leave the books balanced.
TEST_P(FrameTest, FailureRows) {
  // The texts are compared literally, including the marker in place of the apostrophe.
  constexpr char WeightsText[] = "Couldn#{rsquo}t allocate buffer for gaussian velko weights.";
  constexpr char AntiAliasText[] = "Couldn#{rsquo}t allocate buffer for velko anti-aliasing factors.";
  const bool isFloat = depth() == PixelDepth::Float;
  // The float render's acquisitions: the world service, the samplers, the iteration.
  const struct {
    const char* scenario;
    // A float render acquires three services where the other depths acquire one, so faults on the
    // second or third acquisition cannot strike at other depths.
    bool floatOnly;
    sim::Fault fault;
    // A failing code such as 7 normally comes back unchanged. Where the call reports success but
    // yields nothing, the render chooses the code itself, and a failed iteration service becomes
    // ErrMissingService whatever the host answered.
    int32_t code;
    const char* message;  // null: no message and no flag
    // Op::Count stands for no such check. It is used where the fault strikes during the iteration,
    // the last step before the clean-up.
    Op absent;            // an operation that must not have been called
  } rows[] = {
      {"first checkout fails", false, {Op::CheckoutParam, 1, 7}, 7, nullptr, Op::CheckinParam},
      {"second check-in fails", false, {Op::CheckinParam, 2, 7}, 7, nullptr, Op::Sqrt},
      {"angle checkout fails", false, {Op::CheckoutParam, 3, 7}, 7, nullptr, Op::Sqrt},
      {"no weighting function", false, {Op::GetCallbackAddress, 1, 7}, 7, nullptr, Op::NewHandle},
      {"success without a weighting function",
       false,
       {Op::GetCallbackAddress, 1, 0},
       ErrBadHostCall,
       nullptr,
       Op::NewHandle},
      {"no gaussian weights", false, {Op::NewHandle, 1, 0}, ErrOutOfMemory, WeightsText, Op::LockHandle},
      {"no anti-aliasing factors", false, {Op::NewHandle, 2, 0}, ErrOutOfMemory, AntiAliasText, Op::LockHandle},
      {"iteration fails", false, {IterateOp(depth()), 1, 7}, 7, nullptr, Op::Count},
      {"the sampler fails", false, {AreaSampleOp(depth()), 1, 8}, 8, nullptr, Op::Count},
      {"no sampling service",
       true,
       {Op::AcquireService, 2, 0, true},
       ErrBadHostCall,
       "Not able to acquire KOFX Suite.",
       Op::GetCallbackAddress},
      {"no iteration service", true, {Op::AcquireService, 3, 5, true}, ErrMissingService, nullptr, Op::IterateFloat},
      {"no world service",
       false,
       {Op::AcquireService, 1, 0, true},
       ErrBadHostCall,
       "Not able to acquire KOFX Suite.",
       Op::CheckoutParam},
      {"pixel format query fails", false, {Op::GetPixelFormat, 1, 7}, 7, nullptr, Op::CheckoutParam},
  };
  for (const auto& row : rows) {
    if (row.floatOnly && !isFloat) continue;
    SCOPED_TRACE(row.scenario);
    auto host = MakeHost({90, 30, 20, 15});
    host->SetTracePerPixelCalls(true);  // so that sampler calls are counted for the fault
    host->InjectFault(row.fault);
    sim::World input = sim::MakeTestPattern(40, 30, depth());
    sim::World output(40, 30, depth());
    const sim::CommandResult result = RenderFrame(*host, mode(), input, output);
    EXPECT_EQ(result.code, row.code);
    // The message flag and the text go together: rows with a null message must not raise the flag.
    EXPECT_EQ(result.showsMessage(), row.message != nullptr);
    if (row.message != nullptr) {
      EXPECT_EQ(result.message, row.message);
    }
    if (row.absent != Op::Count) {
      EXPECT_EQ(host->callCount(row.absent), 0u) << sim::OpName(row.absent);
    }
    // This holds for early and late failures alike, so each exit from the render has to give back
    // what it had taken by then.
    EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
  }
}

// After the report, what was taken is given back in order: the float samplers,
// then the gaussian weights.
TEST_P(FrameTest, AllocationFailureGivesBackInOrder) {
  const bool isFloat = depth() == PixelDepth::Float;
  const struct {
    // 1 fails the gaussian weights, when no table exists yet. 2 fails the anti-aliasing factors,
    // so the weights already allocated must be given back.
    uint64_t failingAllocation;
    // GetString and CopyText are the report. They come before any release, so the message is
    // written while the resources are still held.
    std::vector<std::string> tail;  // the calls from the failing NewHandle on
  } rows[] = {
      {1, isFloat ? std::vector<std::string>{"NewHandle", "GetString", "CopyText", "ReleaseService"}
                  : std::vector<std::string>{"NewHandle", "GetString", "CopyText"}},
      {2, isFloat ? std::vector<std::string>{"NewHandle", "GetString", "CopyText", "ReleaseService", "UnlockHandle",
                                             "DisposeHandle"}
                  : std::vector<std::string>{"NewHandle", "GetString", "CopyText", "UnlockHandle", "DisposeHandle"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failingAllocation);
    auto host = MakeHost({90, 30, 20, 15});
    host->InjectFault({Op::NewHandle, row.failingAllocation, 0});
    sim::World input = sim::MakeTestPattern(40, 30, depth());
    sim::World output(40, 30, depth());
    EXPECT_EQ(RenderFrame(*host, mode(), input, output).code, ErrOutOfMemory);
    const std::vector<std::string> names = OpNames(FrameCalls(*host));
    // Without this guard, a log shorter than the tail would move the iterator below to before the
    // start of the vector.
    ASSERT_GE(names.size(), row.tail.size());
    // Compares just the end of the log. For a tail of six names, the last six calls must match,
    // and the earlier ones are left to the other tests. The cast to a signed type keeps the
    // iterator offset well defined.
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(row.tail.size()), names.end()),
              row.tail);
  }
}

// Without a GlobalBlock there is no string table to report from: the code
// still says what happened, and no flag promises a text that is not there.
TEST_P(FrameTest, AllocationFailureWithoutGlobalBlockOrText) {
  const struct {
    const char* scenario;
    // The two rows lose the text at different points: one has no global data at all, the other has
    // it but gets nothing from GetString.
    bool globalSetup;
    bool failGetString;
  } rows[] = {{"no GlobalSetup", false, false}, {"GetString gives nothing", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    // MakeHost cannot be used here, because it runs GlobalSetup itself. The parameters are
    // therefore set by hand, and the centre stays at (0, 0).
    auto host = std::make_unique<sim::Host>(BuiltModule());
    if (row.globalSetup) {
      ASSERT_EQ(host->GlobalSetup().code, ErrNone);
    }
    ParamDecl angle{}, radius{}, center{};
    angle.kind = ParamAngle;
    angle.u.angle.value = ToFixed(90);
    radius.kind = ParamFixedSlider;
    radius.u.slider.value = ToFixed(30);
    center.kind = ParamPoint;
    host->SetRawParam(ParamIndexAngle, angle);
    host->SetRawParam(ParamIndexRadius, radius);
    host->SetRawParam(ParamIndexCenter, center);
    host->ClearCallLog();
    // A 20 x 20 output has a diagonal of 28.28, so 30 % gives 8.49 pixels. The render therefore
    // reaches its first allocation, which yields no handle.
    host->InjectFault({Op::NewHandle, 1, 0});
    if (row.failGetString) {
      host->InjectFault({Op::GetString, 1, 0});
    }
    sim::World input = sim::MakeTestPattern(20, 20, depth());
    sim::World output(20, 20, depth());
    const sim::CommandResult result = RenderFrame(*host, mode(), input, output);
    EXPECT_EQ(result.code, ErrOutOfMemory);
    EXPECT_FALSE(result.showsMessage());
    // With no text there is nothing to copy, and the message flag checked above must stay down
    // too.
    EXPECT_EQ(host->callCount(Op::CopyText), 0u);
    EXPECT_EQ(host->ledgers().lockedHandles, 0u);
    EXPECT_EQ(host->ledgers().openParamCheckouts, 0u);
    EXPECT_EQ(host->ledgers().heldServices, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(AllDepths, FrameTest, AllDepthsAndModes, DepthModeName());

// The depth comes from the output world whatever the input's.
TEST(FrameCommands, DepthIsTheOutputsWhateverTheInput) {
  // These tests do not use FrameTest, so they check the module themselves before making a host.
  ASSERT_NE(BuiltModule(), nullptr);
  auto host = MakeHost({90, 30, 10, 10});
  sim::World input = sim::MakeTestPattern(20, 20, PixelDepth::Eight);
  sim::World output(20, 20, PixelDepth::Sixteen);
  host->Render(input, output);
  // The eight-bit input must not influence the choice: one 16-bit iteration and no 8-bit one.
  EXPECT_EQ(host->callCount(Op::Iterate16), 1u);
  EXPECT_EQ(host->callCount(Op::Iterate8), 0u);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

TEST(FrameCommands, RegionRenderStopsAtAFailedWorldCheckout) {
  ASSERT_NE(BuiltModule(), nullptr);
  const struct {
    const char* scenario;
    sim::Fault fault;
    int32_t code;
    // How often the output must have been checked out. A failing layer checkout stops before it,
    // while one that succeeds without a world does not, so that case is noticed after both
    // checkouts.
    uint64_t outputCheckouts;
  } rows[] = {
      {"layer checkout fails", {Op::CheckoutLayerPixels, 1, 7}, 7, 0},
      {"output checkout fails", {Op::CheckoutOutput, 1, 7}, 7, 1},
      // A success that hands back no world leaves nothing to render.
      {"layer checkout gives no world", {Op::CheckoutLayerPixels, 1, 0}, ErrBadHostCall, 1},
      {"output checkout gives no world", {Op::CheckoutOutput, 1, 0}, ErrBadHostCall, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    auto host = MakeHost({90, 30, 10, 10});
    host->InjectFault(row.fault);
    sim::World input = sim::MakeTestPattern(20, 20, PixelDepth::Eight);
    sim::World output(20, 20, PixelDepth::Eight);
    EXPECT_EQ(host->SmartRender(input, output).code, row.code);
    EXPECT_EQ(host->callCount(Op::CheckoutOutput), row.outputCheckouts);
    // No parameter has been read, so the stop comes before the render proper and leaves no
    // parameter to check in.
    EXPECT_EQ(host->callCount(Op::CheckoutParam), 0u);
  }
}

// A negative radius reaches no pixel; the tables keep their smallest size
// instead of a negative one.
TEST(FrameCommands, NegativeRadiusAffectsNothing) {
  ASSERT_NE(BuiltModule(), nullptr);
  // -30 is not zero, so this frame takes the full path with tables and iteration instead of the
  // plain copy. The equal pixels below are the work of the iteration.
  auto host = MakeHost({90, -30, 10, 10});
  sim::World input = sim::MakeTestPattern(20, 20, PixelDepth::Eight);
  sim::World output(20, 20, PixelDepth::Eight);
  EXPECT_EQ(host->Render(input, output).code, ErrNone);
  EXPECT_TRUE(sim::SamePixels(input, output));
  const auto allocations = CallsOf(FrameCalls(*host), Op::NewHandle);
  ASSERT_EQ(allocations.size(), 2u);
  // The tables are sized as for r = 0: 2 * 0 + 2 = 2 weights take 8 bytes, and 2 * 0 + 1 = 1
  // factor takes 4.
  EXPECT_EQ(allocations[0].size, 8u);
  EXPECT_EQ(allocations[1].size, 4u);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

}  // namespace
}  // namespace velko::render_test
