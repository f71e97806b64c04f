// PreRender: the host's own request goes to CheckoutLayer, and the input's
// rectangles and flag byte come back as the effect's answer.
#include <string>

#include "shell_fixture.h"
#include "sim/engine/world.h"

namespace velko::shell_test {
namespace {

// A CheckoutLayer that records what it was given and answers as scripted.
struct CheckoutLayerScript {
  // When false, the result keeps what the module passed in, which shows whether the module cleared
  // it beforehand.
  bool fillsResult = true;
  int32_t code = ErrNone;
};

struct CheckoutLayerSeen {
  int calls = 0;
  EffectRef effectRef = nullptr;
  // The defaults are -1 because 0 is the value expected for both, and a field that was not
  // recorded must not look right.
  int32_t paramIndex = -1, checkoutId = -1;
  int32_t frameTime = 0, frameTimeStep = 0, frameTimeScale = 0;
  std::array<std::byte, sizeof(RenderRequest)> request{};
  std::array<std::byte, sizeof(CheckoutResult)> resultOnEntry{};
};

// The callback is a plain function without a context argument, so script and record are globals.
// They outlive a test, which is why each run sets both before calling.
CheckoutLayerScript script;
CheckoutLayerSeen seen;

// All eight numbers of the two rectangles differ, so swapped rectangles or mixed-up edges cannot
// go unnoticed.
constexpr HostRect ScriptedFirstRect = {-3, 4, 1000, 2000};
constexpr HostRect ScriptedSecondRect = {7, -8, 9, 10};
// Neither 0 nor 1, so the test would catch a module that reduces the byte to a truth value instead
// of copying it.
constexpr uint8_t ScriptedFlagByte = 0xc5;

int32_t RecordingCheckoutLayer(EffectRef effectRef, int32_t paramIndex, int32_t checkoutId,
                               const RenderRequest* request, int32_t frameTime, int32_t frameTimeStep,
                               int32_t frameTimeScale, CheckoutResult* fill) {
  ++seen.calls;
  seen.effectRef = effectRef;
  seen.paramIndex = paramIndex;
  seen.checkoutId = checkoutId;
  seen.frameTime = frameTime;
  seen.frameTimeStep = frameTimeStep;
  seen.frameTimeScale = frameTimeScale;
  seen.request = BytesOf(*request);
  // Has to be copied before the memset below overwrites the record.
  seen.resultOnEntry = BytesOf(*fill);
  if (script.fillsResult) {
    std::memset(fill, 0xee, sizeof *fill);  // bytes the effect must not pass on
    fill->firstRect = ScriptedFirstRect;
    fill->secondRect = ScriptedSecondRect;
    fill->flagByte = ScriptedFlagByte;
  }
  // The code is independent of the filling, which allows a failure with a filled result and a
  // success with an empty one.
  return script.code;
}

constexpr PreRenderCallbacks RecordingCallbacks = {RecordingCheckoutLayer};

struct PreRenderCase {
  const char* name;
  CheckoutLayerScript script;
};

class PreRenderAnswer : public ShellTest, public ::testing::WithParamInterface<PreRenderCase> {};

TEST_P(PreRenderAnswer, PassesTheRequestOnAndCopiesTheInputsRectangles) {
  SetUpGlobals();
  // Three different values, so time, step and scale cannot be passed in the wrong order unseen.
  host->SetTime(240, 10, 2400);
  script = GetParam().script;
  seen = {};
  RenderRequest request;
  // Neighbouring bytes differ, starting at 0x80, 0x81, so a shifted or partly copied request would
  // not compare equal.
  for (size_t i = 0; i < sizeof request.bytes; ++i) request.bytes[i] = static_cast<uint8_t>(0x80 + i);
  const auto requestBefore = BytesOf(request);
  PreRenderOutput output;
  // A non-zero fill shows two things: the answer's fields must be written even when they end up
  // zero, and the host's own bytes must still be 0xab afterwards.
  std::memset(&output, 0xab, sizeof output);
  PreRenderExtra extra = {&request, &output, &RecordingCallbacks};

  EXPECT_EQ(host->Call(CmdPreRender, nullptr, nullptr, &extra), script.code);

  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.effectRef, host->callRecord().effectRef);
  EXPECT_EQ(seen.paramIndex, 0);
  EXPECT_EQ(seen.checkoutId, 0);
  EXPECT_EQ(seen.frameTime, 240);
  EXPECT_EQ(seen.frameTimeStep, 10);
  EXPECT_EQ(seen.frameTimeScale, 2400);
  EXPECT_EQ(seen.request, requestBefore);
  EXPECT_EQ(BytesOf(request), requestBefore);
  // The module must hand over a zeroed result. It copies the result into its answer, so whatever a
  // callback leaves unfilled would otherwise be stray memory.
  EXPECT_EQ(seen.resultOnEntry, (std::array<std::byte, sizeof(CheckoutResult)>{}));

  const HostRect noRect{};
  // What counts is whether the result was filled, not the code: with code 77 after filling, the
  // rectangles are still copied.
  const HostRect& first = script.fillsResult ? ScriptedFirstRect : noRect;
  const HostRect& second = script.fillsResult ? ScriptedSecondRect : noRect;
  EXPECT_EQ(BytesOf(output.firstRect), BytesOf(first));
  EXPECT_EQ(BytesOf(output.secondRect), BytesOf(second));
  EXPECT_EQ(output.flagByte, script.fillsResult ? ScriptedFlagByte : 0);
  for (uint8_t hostByte : output.hostOwned0) EXPECT_EQ(hostByte, 0xab);
}

INSTANTIATE_TEST_SUITE_P(CheckoutLayerAnswers, PreRenderAnswer,
                         ::testing::Values(PreRenderCase{"Succeeds", {true, ErrNone}},
                                           PreRenderCase{"FailsAfterFilling", {true, 77}},
                                           PreRenderCase{"FailsWithoutFilling", {false, -3}},
                                           PreRenderCase{"SucceedsWithoutFilling", {false, ErrNone}}),
                         CaseName());

// The same through the host stand-in's own CheckoutLayer, which reports the
// input layer's extent and bounds and complains about requests it did not make.
struct HostCheckoutCase {
  const char* name;
  int32_t faultCode;  // ErrNone: CheckoutLayer succeeds
};

class PreRenderWithHostCheckout : public ShellTest, public ::testing::WithParamInterface<HostCheckoutCase> {};

TEST_P(PreRenderWithHostCheckout, AnswersWithTheInputLayersRectangles) {
  SetUpGlobals();
  sim::World input(40, 30, sim::PixelDepth::Eight);
  sim::World output(40, 30, sim::PixelDepth::Eight);
  // Differs from the layer's bounds of {0, 0, 40, 30}, so the extent and the bounds can be told
  // apart in the answer.
  input.setExtent({2, 3, 20, 25});
  host->SetInputLayer(input.record());
  if (GetParam().faultCode != ErrNone) host->InjectFault({sim::Op::CheckoutLayer, 1, GetParam().faultCode});
  const RenderRequest request = host->MakeRenderRequest(*output.record());
  PreRenderOutput answer;
  std::memset(&answer, 0xab, sizeof answer);
  PreRenderExtra extra = {&request, &answer, &host->preRenderCallbacks()};

  EXPECT_EQ(host->Call(CmdPreRender, nullptr, nullptr, &extra), GetParam().faultCode);

  const bool succeeded = GetParam().faultCode == ErrNone;
  // The extent comes back first and the bounds second. After the fault both are zero, which still
  // means that the 0xab fill was overwritten.
  const HostRect expectedFirst = succeeded ? HostRect{2, 3, 20, 25} : HostRect{};
  const HostRect expectedSecond = succeeded ? HostRect{0, 0, 40, 30} : HostRect{};
  EXPECT_EQ(BytesOf(answer.firstRect), BytesOf(expectedFirst));
  EXPECT_EQ(BytesOf(answer.secondRect), BytesOf(expectedSecond));
  EXPECT_EQ(answer.flagByte, succeeded ? 1 : 0);
  EXPECT_EQ(host->callCount(sim::Op::CheckoutLayer), 1u);
  EXPECT_TRUE(host->ledgers().problems.empty()) << host->LedgerReport();
}

INSTANTIATE_TEST_SUITE_P(HostCheckout, PreRenderWithHostCheckout,
                         ::testing::Values(HostCheckoutCase{"Succeeds", ErrNone}, HostCheckoutCase{"Fails", 4321}),
                         CaseName());

}  // namespace
}  // namespace velko::shell_test
