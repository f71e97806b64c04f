// The service helpers against a tiny fake broker: what they call, in which
// order, what they report and what they return.
#include "host/services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/codes.h"

namespace velko {
namespace {

// What the fake host does, and what it saw. One test at a time.
struct FakeState {
  // Set independently of handBackTable, so a test can make the code and the table disagree and see
  // which one a helper believes.
  int32_t acquireCode = ErrNone;
  bool handBackTable = true;
  FourCharCode pixelFormat = PixelFormat8;
  int32_t pixelFormatCode = ErrNone;
  // Removes the broker while the format is being queried, so the release that follows finds none.
  // This is how a failed release is staged, since the code returned by the fake release is
  // ignored.
  bool dropBrokerDuringQuery = false;
  int32_t iterateCode = ErrNone;
  // OutOfMemory throws std::bad_alloc and Other throws std::runtime_error, which
  // ScopedFloatIterate treats differently.
  enum class Throw { Nothing, OutOfMemory, Other } iterateThrows = Throw::Nothing;
  std::vector<std::string> calls;
  // Points at the current test's record, so that the fake query can reach its broker.
  HostCallRecord* in = nullptr;
  // IterateFloat's arguments as they arrived.
  HostCallRecord* iterateIn = nullptr;
  // -1 cannot be mistaken for an argument that arrived, as the tests pass 0 for the start.
  int32_t iterateStart = -1, iterateRows = -1;
  EffectWorld *iterateInput = nullptr, *iterateOutput = nullptr;
  HostRect* iterateArea = nullptr;
  void* iterateContext = nullptr;
  PixelFunctionFloat iteratePixelFunction = nullptr;
};
// Global because the host's function tables hold plain functions, which have no other way to reach
// a test's state.
FakeState fake;

// Copies the format without expanding it, so the tests compare exactly the text that the helper
// passed.
int32_t FakeFormatText(char* destination, const char* format, ...) {
  fake.calls.push_back("FormatText");
  std::strcpy(destination, format);
  return 0;
}

// The format is written even when the code is a failure, so a depth that stays unset shows that
// the helper heeded the code.
int32_t FakeGetPixelFormat(EffectWorld*, FourCharCode* format) {
  fake.calls.push_back("GetPixelFormat");
  if (fake.dropBrokerDuringQuery) fake.in->serviceBroker = nullptr;
  *format = fake.pixelFormat;
  return fake.pixelFormatCode;
}

// The call and its arguments are recorded before anything is thrown, so they can be checked after
// a throw as well.
int32_t FakeIterateFloat(HostCallRecord* in, int32_t start, int32_t rowCount, EffectWorld* source, HostRect* area,
                         void* context, PixelFunctionFloat pixelFunction, EffectWorld* destination) {
  fake.calls.push_back("IterateFloat");
  fake.iterateIn = in;
  fake.iterateStart = start;
  fake.iterateRows = rowCount;
  fake.iterateInput = source;
  fake.iterateArea = area;
  fake.iterateContext = context;
  fake.iteratePixelFunction = pixelFunction;
  fake.iterateOutput = destination;
  if (fake.iterateThrows == FakeState::Throw::OutOfMemory) throw std::bad_alloc();
  if (fake.iterateThrows == FakeState::Throw::Other) throw std::runtime_error("host trouble");
  return fake.iterateCode;
}

// The samplers are not run in these tests. There are two so that a mix-up of their slots shows in
// the addresses.
int32_t FakeAreaSampleFloat(EffectRef, Fixed, Fixed, const SampleParams*, PixelFloat*) { return 0; }
int32_t FakePointSampleFloat(EffectRef, Fixed, Fixed, const SampleParams*, PixelFloat*) { return 0; }

const WorldSuite2 worldSuite{nullptr, nullptr, FakeGetPixelFormat};
const IterateFloatSuite1 iterateSuite{FakeIterateFloat};
const SamplingFloatSuite1 samplingSuite{nullptr, FakePointSampleFloat, FakeAreaSampleFloat};

// When no table is handed back, the caller's pointer is left as it was, not set to null. Clearing
// a stale pointer is thus up to the helper under test.
int32_t FakeAcquireService(const char* name, int32_t version, const void** table) {
  fake.calls.push_back("Acquire " + std::string(name) + " " + std::to_string(version));
  if (fake.handBackTable) {
    const std::string service = name;
    if (service == WorldSuiteName) *table = &worldSuite;
    if (service == IterateFloatSuiteName) *table = &iterateSuite;
    if (service == SamplingFloatSuiteName) *table = &samplingSuite;
  }
  return fake.acquireCode;
}

int32_t FakeReleaseService(const char* name, int32_t version) {
  fake.calls.push_back("Release " + std::string(name) + " " + std::to_string(version));
  return 77;  // never looked at
}

const ServiceBroker broker{FakeAcquireService, FakeReleaseService};

// Holds the records a helper receives, wired to the fakes. The table-driven tests call SetUp again
// for each row, so that no call, message or flag carries over from the row before.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before fake.in is set, because the assignment resets that pointer as well.
    fake = FakeState{};
    utilities = UtilityCallbacks{};
    in = HostCallRecord{};
    out = EffectReplyRecord{};
    fake.in = &in;
    utilities.FormatText = FakeFormatText;
    in.utilities = &utilities;
    in.serviceBroker = &broker;
    out.flags = 0x1;  // a bit the host set, which must survive
  }
  std::string Message() const { return out.message; }
  bool ShowsMessage() const { return (out.flags & FlagShowMessage) != 0; }

  UtilityCallbacks utilities{};
  HostCallRecord in{};
  EffectReplyRecord out{};
};

using Calls = std::vector<std::string>;

// The table outweighs the code: a failing 7 with a table counts as success, while ErrNone without
// a table becomes ErrBadHostCall and a message.
TEST_F(ServicesTest, AcquireServiceOrReportDecidesByTheTable) {
  const struct {
    const char* scenario;
    bool brokerPresent;
    int32_t code;
    bool table;
    // Null selects the helper's own wording.
    const char* message;
    int32_t result;
    const char* reported;
  } cases[] = {
      {"success", true, ErrNone, true, nullptr, ErrNone, ""},
      {"failing code, table handed back", true, 7, true, nullptr, ErrNone, ""},
      {"success code, no table", true, ErrNone, false, nullptr, ErrBadHostCall, "Not able to acquire KOFX Suite."},
      {"no broker", false, ErrNone, true, nullptr, ErrBadHostCall, "Not able to acquire KOFX Suite."},
      {"caller's text", false, ErrNone, true, "Own words.", ErrBadHostCall, "Own words."},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(c.scenario);
    if (!c.brokerPresent) in.serviceBroker = nullptr;
    fake.acquireCode = c.code;
    fake.handBackTable = c.table;
    // A non-null start value makes the null check at the end of the loop meaningful: on failure
    // the pointer must have been cleared.
    const void* service = reinterpret_cast<const void*>(&fake);  // stale on entry
    EXPECT_EQ(AcquireServiceOrReport(&in, &out, WorldSuiteName, 2, c.message, &service), c.result);
    EXPECT_EQ(Message(), c.reported);
    EXPECT_EQ(ShowsMessage(), c.result != ErrNone);
    // The message flag has to be added to the flags, not assigned over them.
    EXPECT_TRUE(out.flags & 0x1);
    if (c.result == ErrNone) {
      EXPECT_EQ(service, &worldSuite);
    }
    if (c.result != ErrNone) {
      EXPECT_EQ(service, nullptr);
    }
  }
}

TEST_F(ServicesTest, ReleaseServiceOrReportNeedsOnlyABroker) {
  // The fake release answers 77, yet the result is ErrNone, so a broker that is present is all
  // that counts.
  EXPECT_EQ(ReleaseServiceOrReport(&in, &out, "PF World Suite", 2, nullptr), ErrNone);
  EXPECT_EQ(fake.calls, (Calls{"Release PF World Suite 2"}));
  EXPECT_FALSE(ShowsMessage());

  in.serviceBroker = nullptr;
  EXPECT_EQ(ReleaseServiceOrReport(&in, &out, "PF World Suite", 2, nullptr), ErrBadHostCall);
  EXPECT_TRUE(ShowsMessage());
  EXPECT_EQ(Message(), "Not able to release KOFX Suite.");
  // The second report replaces the first text instead of adding to it.
  EXPECT_EQ(ReleaseServiceOrReport(&in, &out, "PF World Suite", 2, "Own words."), ErrBadHostCall);
  EXPECT_EQ(Message(), "Own words.");
}

// The service goes back as soon as the query returns, whatever it found. Only then are its code,
// the release result and the format judged, in that order of precedence, and the depth is written
// on full success alone.
TEST_F(ServicesTest, DepthQueryReleasesBeforeLookingAtTheFormat) {
  const Calls acquireQueryRelease{"Acquire PF World Suite 2", "GetPixelFormat", "Release PF World Suite 2"};
  const struct {
    const char* scenario;
    FourCharCode format;
    int32_t queryCode;
    bool dropBroker;
    int32_t result;
    int32_t depth;
    const char* reported;
  } cases[] = {
      {"argb", PixelFormat8, ErrNone, false, ErrNone, 8, ""},
      {"ko16", PixelFormat16, ErrNone, false, ErrNone, 16, ""},
      {"ko32", PixelFormatFloat, ErrNone, false, ErrNone, 32, ""},
      {"unknown code", 0, ErrNone, false, ErrBadHostCall, -1,
       "Unexpected pixel format in KOFX_GetEffectWorldRGBDepth()"},
      {"query fails", PixelFormat16, 7, false, 7, -1, ""},
      {"release fails after a good query", PixelFormat16, ErrNone, true, ErrBadHostCall, -1,
       "Not able to release KOFX Suite."},
      {"query and release fail: the query wins", PixelFormat16, 7, true, 7, -1, "Not able to release KOFX Suite."},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(c.scenario);
    fake.pixelFormat = c.format;
    fake.pixelFormatCode = c.queryCode;
    fake.dropBrokerDuringQuery = c.dropBroker;
    EffectWorld world{};
    int32_t depth = -1;
    EXPECT_EQ(KOFX_GetEffectWorldRGBDepth(&in, &out, &world, &depth), c.result);
    EXPECT_EQ(depth, c.depth);
    EXPECT_EQ(Message(), c.reported);
    // The flag must be up exactly when a text is expected. A failed query on its own reports
    // nothing, as its code says enough.
    EXPECT_EQ(ShowsMessage(), std::string(c.reported) != "");
    // With the broker dropped the release cannot reach the fake, so the fixed sequence would not
    // apply.
    if (!c.dropBroker) {
      Calls expected = acquireQueryRelease;
      // Among the rows that get here, ErrBadHostCall arises just for the unknown format. Its
      // message comes last, after the release.
      if (c.result == ErrBadHostCall) expected.push_back("FormatText");
      EXPECT_EQ(fake.calls, expected);
    }
  }
}

TEST_F(ServicesTest, DepthQueryWithoutTheServiceStopsAtOnce) {
  fake.handBackTable = false;
  int32_t depth = -1;
  EffectWorld world{};
  EXPECT_EQ(KOFX_GetEffectWorldRGBDepth(&in, &out, &world, &depth), ErrBadHostCall);
  EXPECT_EQ(depth, -1);
  EXPECT_EQ(Message(), "Not able to acquire KOFX Suite.");
  // Neither a query nor a release follows, because nothing was acquired.
  EXPECT_EQ(fake.calls, (Calls{"Acquire PF World Suite 2", "FormatText"}));
}

// The inner block ends the holder's life while the log can still be read: one acquisition inside,
// and the release as soon as it closes.
TEST_F(ServicesTest, FloatSamplingHolderHoldsSlotsOneAndTwoUntilItEnds) {
  {
    FloatSamplingHolder holder(&in, &out);
    EXPECT_EQ(holder.acquisitionResult, ErrNone);
    EXPECT_EQ(holder.samplers.pointSampler, FakePointSampleFloat);
    EXPECT_EQ(holder.samplers.areaSampler, FakeAreaSampleFloat);
    EXPECT_EQ(fake.calls, (Calls{"Acquire PF SamplingFloat Suite 1"}));
  }
  EXPECT_EQ(fake.calls, (Calls{"Acquire PF SamplingFloat Suite 1", "Release PF SamplingFloat Suite 1"}));
}

// The constructor cannot return a code, so it is kept in acquisitionResult, and the samplers stay
// null. The destructor must not release a service that was not obtained.
TEST_F(ServicesTest, FloatSamplingHolderThatAcquiredNothingCallsNothingAtItsEnd) {
  fake.handBackTable = false;
  {
    FloatSamplingHolder holder(&in, &out);
    EXPECT_EQ(holder.acquisitionResult, ErrBadHostCall);
    EXPECT_EQ(holder.samplers.pointSampler, nullptr);
    EXPECT_EQ(holder.samplers.areaSampler, nullptr);
  }
  EXPECT_EQ(fake.calls, (Calls{"Acquire PF SamplingFloat Suite 1", "FormatText"}));
  EXPECT_EQ(Message(), "Not able to acquire KOFX Suite.");
}

// The arguments are distinct objects and the area has four different sides, so a swapped or copied
// argument would show.
TEST_F(ServicesTest, ScopedFloatIterateHandsItsArgumentsOnUnchanged) {
  EffectWorld input{}, output{};
  HostRect area{1, 2, 3, 4};
  int context = 0;
  const auto pixelFunction = [](void*, int32_t, int32_t, PixelFloat*, PixelFloat*) -> int32_t { return 0; };
  EXPECT_EQ(ScopedFloatIterate(&in, 0, 2, &input, &area, &context, pixelFunction, &output), ErrNone);
  EXPECT_EQ(fake.calls, (Calls{"Acquire PF iterateFloat Suite 1", "IterateFloat", "Release PF iterateFloat Suite 1"}));
  EXPECT_EQ(fake.iterateIn, &in);
  EXPECT_EQ(fake.iterateStart, 0);
  EXPECT_EQ(fake.iterateRows, 2);
  EXPECT_EQ(fake.iterateInput, &input);
  EXPECT_EQ(fake.iterateArea, &area);
  EXPECT_EQ(fake.iterateContext, &context);
  // The unary plus turns the captureless lambda into a plain function pointer, which can be
  // compared with the recorded one.
  EXPECT_EQ(fake.iteratePixelFunction, +pixelFunction);
  EXPECT_EQ(fake.iterateOutput, &output);
}

// Here, unlike in AcquireServiceOrReport, a failing code counts even when a table came with it:
// the iteration is skipped. The table still has to be released, so that row expects an acquisition
// and a release with nothing between them.
TEST_F(ServicesTest, ScopedFloatIterateTurnsFailuresIntoCodes) {
  const Calls all{"Acquire PF iterateFloat Suite 1", "IterateFloat", "Release PF iterateFloat Suite 1"};
  const Calls acquireOnly{"Acquire PF iterateFloat Suite 1"};
  const struct {
    const char* scenario;
    bool brokerPresent;
    int32_t acquireCode;
    bool table;
    int32_t iterateCode;
    FakeState::Throw throws;
    int32_t result;
    Calls calls;
  } cases[] = {
      {"iteration fails", true, ErrNone, true, 7, FakeState::Throw::Nothing, 7, all},
      {"out of memory inside", true, ErrNone, true, ErrNone, FakeState::Throw::OutOfMemory, ErrOutOfMemory, all},
      {"failing code with a table",
       true,
       5,
       true,
       ErrNone,
       FakeState::Throw::Nothing,
       ErrMissingService,
       {"Acquire PF iterateFloat Suite 1", "Release PF iterateFloat Suite 1"}},
      {"no table", true, ErrNone, false, ErrNone, FakeState::Throw::Nothing, ErrMissingService, acquireOnly},
      {"no broker", false, ErrNone, true, ErrNone, FakeState::Throw::Nothing, ErrMissingService, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    SCOPED_TRACE(c.scenario);
    if (!c.brokerPresent) in.serviceBroker = nullptr;
    fake.acquireCode = c.acquireCode;
    fake.handBackTable = c.table;
    fake.iterateCode = c.iterateCode;
    fake.iterateThrows = c.throws;
    EffectWorld world{};
    HostRect area{};
    // The null pixel function is harmless because the fake iteration records it without calling
    // it.
    EXPECT_EQ(ScopedFloatIterate(&in, 0, 0, &world, &area, nullptr, nullptr, &world), c.result);
    EXPECT_EQ(fake.calls, c.calls);
    // This helper answers with codes alone, leaving any message to its caller.
    EXPECT_FALSE(ShowsMessage());
    EXPECT_EQ(Message(), "");
  }
}

// Only the exception's type differs from the out-of-memory row above: std::bad_alloc becomes a
// code, while std::runtime_error passes through. The release must happen on the way out, so a
// caller that catches it has no service to give back for this call.
TEST_F(ServicesTest, ScopedFloatIterateLetsOtherExceptionsPassAfterReleasing) {
  fake.iterateThrows = FakeState::Throw::Other;
  EffectWorld world{};
  HostRect area{};
  EXPECT_THROW(ScopedFloatIterate(&in, 0, 0, &world, &area, nullptr, nullptr, &world), std::runtime_error);
  EXPECT_EQ(fake.calls, (Calls{"Acquire PF iterateFloat Suite 1", "IterateFloat", "Release PF iterateFloat Suite 1"}));
}

}  // namespace
}  // namespace velko
