// The checks the host makes after GlobalSetup, GlobalSetdown and the other
// commands, seen through a probe module that breaks the lifecycle on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

// Handed to the host through an untyped reference, so the order and width of the fields are the
// contract; the compiler cannot check them against what the host expects.
struct Descriptor {
  const char* name;
  uint64_t count;
  const void* entries;
  uint64_t zero;
};
// With a count of 0 there are no entries to point to, hence the null pointer.
const Descriptor gEmptyTable = {"FX", 0, nullptr, 0};

int32_t RegisterTable(HostCallRecord* in) {
  // The reference type is not const, so the cast is needed, and the call takes the address of this
  // local variable, not the descriptor itself.
  StringTableRef reference = const_cast<Descriptor*>(&gEmptyTable);
  return in->RegisterStringTable(&reference, StringTableId);
}

// A GlobalSetup that registers a table, allocates its block and publishes it.
int32_t GoodSetup(HostCallRecord* in, EffectReplyRecord* out) {
  // Together with the handle below this leaves two things to give back; a setdown that does
  // nothing then breaks every rule at once.
  RegisterTable(in);
  out->globalHandle = in->utilities->NewHandle(8);
  return 0;
}

struct Breach {
  const char* name;
  std::function<void(ProbeHostTest&)> drive;
  // The complete list in the order of reporting: a missing, additional or reordered problem fails
  // the comparison.
  std::vector<std::string> problems;
};

class LifecycleBreach : public ProbeHostTest, public ::testing::WithParamInterface<Breach> {};

TEST_P(LifecycleBreach, IsReported) {
  GetParam().drive(*this);
  EXPECT_EQ(host.ledgers().problems, GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Breaches, LifecycleBreach,
    ::testing::Values(
        Breach{"FailedSetupKeepsItsTable",
               [](ProbeHostTest& test) {
                 // Fails with 4 only if the table was really registered. Otherwise it returns 0,
                 // the expected report does not appear and the test fails.
                 test.Inside([](HostCallRecord* in, EffectReplyRecord*) { return RegisterTable(in) == 0 ? 4 : 0; },
                             CmdGlobalSetup);
               },
               {"GlobalSetup failed and left its string table registered"}},
        Breach{"SetdownKeepsEverything",
               [](ProbeHostTest& test) {
                 test.Inside(GoodSetup, CmdGlobalSetup);
                 // The idle setdown returns 0 and is still reported. Its 8-byte block appears
                 // twice, once as the live GlobalBlock and once as an undisposed handle.
                 test.Inside([](HostCallRecord*, EffectReplyRecord*) { return 0; }, CmdGlobalSetdown);
               },
               {"GlobalSetdown left the reply's globalHandle set", "GlobalSetdown left the GlobalBlock live",
                "GlobalSetdown left a string table registered", "GlobalSetdown left a handle of 8 bytes undisposed"}},
        Breach{"AboutRegistersATable",
               [](ProbeHostTest& test) {
                 // About succeeds here, so the report must come from comparing the registered
                 // tables and not from the return code.
                 test.Inside([](HostCallRecord* in, EffectReplyRecord*) { return RegisterTable(in); }, CmdAbout);
               },
               {"About changed the registered string tables"}},
        Breach{"SetupPublishesAForeignHandle",
               [](ProbeHostTest& test) {
                 // Static, so that the inner lambda can use it without a capture and its address
                 // stays valid after the command has returned.
                 static void* notAHandle = nullptr;
                 test.Inside(
                     [](HostCallRecord*, EffectReplyRecord* out) {
                       out->globalHandle = &notAHandle;
                       return 0;
                     },
                     CmdGlobalSetup);
               },
               {"GlobalSetup published a handle that NewHandle did not give"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ProbeHostTest, TheGlobalBlockTravelsInBothRecordsUntilSetdown) {
  ASSERT_EQ(Inside(
                [](HostCallRecord* in, EffectReplyRecord* out) {
                  out->globalHandle = in->utilities->NewHandle(8);
                  return 0;
                },
                CmdGlobalSetup),
            0);
  // The probe wrote only to the reply; finding the handle in the call record shows that the host
  // copied it over after the command.
  const HostHandle block = host.callRecord().globalHandle;
  EXPECT_NE(block, nullptr);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();  // the block is the one live handle allowed

  HostHandle seenInRecord = nullptr;
  HostHandle seenInReply = nullptr;
  // Stores what both records held on entry before clearing them, since the checks after the
  // command could no longer see it.
  auto setdown = [&](HostCallRecord* in, EffectReplyRecord* out) {
    seenInRecord = in->globalHandle;
    seenInReply = out->globalHandle;
    in->utilities->DisposeHandle(in->globalHandle);
    // Both fields must be cleared: a handle left in the reply is reported, as the
    // SetdownKeepsEverything case shows.
    in->globalHandle = out->globalHandle = nullptr;
    return 0;
  };
  host.reply().globalHandle = block;  // as the GlobalSetdown driver does
  Inside(setdown, CmdGlobalSetdown);
  EXPECT_EQ(seenInRecord, block);
  EXPECT_EQ(seenInReply, block);
  EXPECT_EQ(host.callRecord().globalHandle, nullptr);
  EXPECT_EQ(host.ledgers().liveHandles, 0u);
  EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
}

}  // namespace
}  // namespace velko::test
