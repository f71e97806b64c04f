// Fault injection: the nth call of an operation fails in the way that
// operation can fail, every other call works, and the call log marks the hit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

using sim::Fault;
using sim::Op;

TEST_F(ProbeHostTest, OnlyTheNthCallFails) {
  // The number in a Fault counts from one, so 2 hits the call that fills handles[1].
  host.InjectFault(Fault{Op::NewHandle, 2});
  HostHandle handles[3] = {};
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    // All three allocations come before any disposal, which keeps the order of the NewHandle calls
    // equal to the array index.
    for (HostHandle& handle : handles) handle = in->utilities->NewHandle(8);
    for (HostHandle handle : handles) {
      if (handle != nullptr) in->utilities->DisposeHandle(handle);
    }
    return 0;
  });
  EXPECT_NE(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);
  EXPECT_NE(handles[2], nullptr);
  std::vector<bool> faulted;
  for (const sim::CallEntry& entry : host.callLog()) {
    // The log also holds the disposals, so only NewHandle entries are collected; their order gives
    // false, true, false.
    if (entry.op == Op::NewHandle) faulted.push_back(entry.faulted);
  }
  EXPECT_EQ(faulted, (std::vector<bool>{false, true, false}));
  // An injected failure is not held against the module: the refused handle was never live, and the
  // other two were given back.
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

// One NewHandle call is made before the log is cleared. If counting went on from there, the next
// call would be number 2 and a fault set for number 1 would miss it.
TEST_F(ProbeHostTest, CallsAreCountedAgainFromZeroAfterTheLogIsCleared) {
  Inside([](HostCallRecord* in, EffectReplyRecord*) {
    in->utilities->DisposeHandle(in->utilities->NewHandle(1));
    return 0;
  });
  EXPECT_EQ(host.callCount(Op::NewHandle), 1u);
  host.ClearCallLog();
  host.InjectFault(Fault{Op::NewHandle, 1});
  // Starts as a made-up non-null value, so a null afterwards must have come from NewHandle. It is
  // only compared, never dereferenced.
  HostHandle handle = reinterpret_cast<HostHandle>(1);
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    handle = in->utilities->NewHandle(1);
    return 0;
  });
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ProbeHostTest, TheLogStopsAtItsLimitWhileCountsAndFaultsGoOn) {
  host.SetCallLogLimit(3);
  // The fault is set for call 5, beyond the log limit of 3, to show that injection relies on the
  // counter and not on the stored entries.
  host.InjectFault(Fault{Op::Sqrt, 5});
  double fifth = 0;
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    // Each pass overwrites the variable, so it ends with the result of the last call, the faulted
    // one.
    for (int i = 0; i < 5; ++i) fifth = in->utilities->Sqrt(4);
    return 0;
  });
  // Five calls split into 3 entries kept and 2 dropped, while the counter still reaches 5.
  EXPECT_EQ(host.callLog().size(), 3u);
  EXPECT_EQ(host.droppedCallLogEntries(), 2u);
  EXPECT_EQ(host.callCount(Op::Sqrt), 5u);
  EXPECT_TRUE(std::isnan(fifth));
}

// What each operation does when it is made to fail.
struct FaultCase {
  const char* name;
  // Filled in order with the operation, the call number and the code to return. For AcquireService
  // a fourth value says whether the table is withheld: {7, true} gives code 7 and null, {7, false}
  // gives code 7 together with a table.
  Fault fault;
  // Runs the operation inside a command and checks its outcome.
  void (*check)(HostCallRecord* in, const sim::Host& host);
};

// Runs one FaultCase per test. The check is a plain function pointer, so its lambda cannot capture
// anything and receives the call record and the host as arguments.
class FaultOutcome : public ProbeHostTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultOutcome, IsTheOperationsOwnWayOfFailing) {
  // Armed before the command starts, so call numbers in a case refer to the calls its own check
  // makes.
  host.InjectFault(GetParam().fault);
  Inside([&](HostCallRecord* in, EffectReplyRecord*) {
    GetParam().check(in, host);
    return 0;
  });
  // Holds for every case, so a check must give back whatever it really obtained, even when the
  // faulted call reported an error.
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

const void* Acquire(HostCallRecord* in, const char* name, int32_t version, int32_t* code) {
  // Preset to a non-null dummy: a null result then proves that the broker wrote null and did not
  // just leave the pointer alone.
  const void* table = reinterpret_cast<const void*>(1);
  *code = in->serviceBroker->AcquireService(name, version, &table);
  return table;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FaultOutcome,
    ::testing::Values(
        FaultCase{"CheckoutParamReturnsTheCode",
                  {Op::CheckoutParam, 1, 7},
                  [](HostCallRecord* in, const sim::Host& host) {
                    ParamDecl record{};
                    EXPECT_EQ(in->CheckoutParam(in->effectRef, 1, 0, 1, 24, &record), 7);
                    // A failed checkout is not counted as open, so there is nothing to check in
                    // afterwards.
                    EXPECT_EQ(host.ledgers().openParamCheckouts, 0u);
                  }},
        FaultCase{"AcquireServiceWithCodeAndNoTable",
                  {Op::AcquireService, 1, 7, true},
                  [](HostCallRecord* in, const sim::Host& host) {
                    int32_t code = 0;
                    EXPECT_EQ(Acquire(in, WorldSuiteName, WorldSuiteVersion, &code), nullptr);
                    EXPECT_EQ(code, 7);
                    EXPECT_EQ(host.ledgers().heldServices, 0u);
                  }},
        FaultCase{"AcquireServiceSucceedingWithoutATable",
                  {Op::AcquireService, 1, 0, true},
                  [](HostCallRecord* in, const sim::Host&) {
                    // Starts at -1 because 0 is the expected result here; the other cases start at
                    // 0 and expect 7.
                    int32_t code = -1;
                    // Code 0 with a null table is a possible outcome, so a caller has to test the
                    // pointer as well as the code.
                    EXPECT_EQ(Acquire(in, WorldSuiteName, WorldSuiteVersion, &code), nullptr);
                    EXPECT_EQ(code, 0);
                  }},
        FaultCase{"AcquireServiceFailingWithATable",
                  {Op::AcquireService, 1, 7, false},
                  [](HostCallRecord* in, const sim::Host& host) {
                    int32_t code = 0;
                    EXPECT_NE(Acquire(in, IterateFloatSuiteName, IterateFloatSuiteVersion, &code), nullptr);
                    EXPECT_EQ(code, 7);
                    EXPECT_EQ(host.ledgers().heldServices, 1u);  // a table handed out is held
                    // Needed despite the error code 7: the hold was counted, and without this
                    // release the balance check after the command would fail.
                    in->serviceBroker->ReleaseService(IterateFloatSuiteName, IterateFloatSuiteVersion);
                  }},
        FaultCase{"DisposeHandleReturnsTheCodeButDisposes",
                  {Op::DisposeHandle, 1, 9},
                  [](HostCallRecord* in, const sim::Host& host) {
                    EXPECT_EQ(in->utilities->DisposeHandle(in->utilities->NewHandle(4)), 9);
                    // The handle is gone although the call returned 9, so a caller must not
                    // dispose of it a second time.
                    EXPECT_EQ(host.ledgers().liveHandles, 0u);
                  }},
        FaultCase{"ReleaseServiceReturnsTheCodeButReleases",
                  {Op::ReleaseService, 1, 9},
                  [](HostCallRecord* in, const sim::Host& host) {
                    int32_t code = 0;
                    Acquire(in, WorldSuiteName, WorldSuiteVersion, &code);
                    EXPECT_EQ(in->serviceBroker->ReleaseService(WorldSuiteName, WorldSuiteVersion), 9);
                    // The count falls from one to zero in spite of the 9, so a repeated release
                    // would have no hold left to match.
                    EXPECT_EQ(host.ledgers().heldServices, 0u);
                  }},
        FaultCase{"LockHandleReturnsTheCodeWithoutLocking",
                  {Op::LockHandle, 1, 9},
                  [](HostCallRecord* in, const sim::Host& host) {
                    HostHandle handle = in->utilities->NewHandle(4);
                    EXPECT_EQ(in->utilities->LockHandle(handle), 9);
                    // A failed lock leaves no lock behind, and the handle can be disposed of
                    // without an unlock.
                    EXPECT_EQ(host.ledgers().lockedHandles, 0u);
                    in->utilities->DisposeHandle(handle);
                  }},
        FaultCase{"GetCallbackAddressLeavesThePointer",
                  {Op::GetCallbackAddress, 1, 11},
                  [](HostCallRecord* in, const sim::Host&) {
                    HostFunction function = nullptr;
                    EXPECT_EQ(in->utilities->GetCallbackAddress(in->effectRef, 1, 0, CallbackIdWeight, &function), 11);
                    // The initial null is still there, so a caller that starts from null can
                    // detect the failure by the pointer too.
                    EXPECT_EQ(function, nullptr);
                  }},
        FaultCase{"WeightFunctionGivesNaN",
                  {Op::WeightFunction, 2},
                  [](HostCallRecord* in, const sim::Host&) {
                    HostFunction function = nullptr;
                    in->utilities->GetCallbackAddress(in->effectRef, 1, 0, CallbackIdWeight, &function);
                    const auto weight = reinterpret_cast<WeightFunction>(function);
                    // Fetching the address does not count as a call of the weight function: this
                    // is call 1 and gives the true value, and the next is call 2 and gives NaN.
                    EXPECT_EQ(weight(0), 1.0);
                    EXPECT_TRUE(std::isnan(weight(0)));
                  }},
        // Per-pixel operations are counted while a fault is armed for them, even untraced.
        FaultCase{"CosGivesNaN",
                  {Op::Cos, 3},
                  [](HostCallRecord* in, const sim::Host&) {
                    EXPECT_EQ(in->utilities->Cos(0), 1.0);
                    EXPECT_EQ(in->utilities->Cos(0), 1.0);
                    EXPECT_TRUE(std::isnan(in->utilities->Cos(0)));
                    // Sqrt still works after the third Cos has failed, since a fault touches only
                    // the operation it names.
                    EXPECT_EQ(in->utilities->Sqrt(4), 2.0);
                  }},
        FaultCase{"SqrtGivesNaN",
                  {Op::Sqrt, 1},
                  [](HostCallRecord* in, const sim::Host&) { EXPECT_TRUE(std::isnan(in->utilities->Sqrt(4))); }},
        FaultCase{"FormatTextWritesNothing",
                  {Op::FormatText, 1, 3},
                  [](HostCallRecord* in, const sim::Host&) {
                    char text[8] = "keep";
                    // The buffer must keep its old text when the code is 3, so callers cannot
                    // expect an empty string after a failure.
                    EXPECT_EQ(in->utilities->FormatText(text, "new"), 3);
                    EXPECT_STREQ(text, "keep");
                  }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace velko::test
