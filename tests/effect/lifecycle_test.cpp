// GlobalSetup, About and GlobalSetdown, and the commands that need a
// GlobalBlock arriving without one.
#include <string>
#include <tuple>

#include "effect/string_index.h"
#include "resources/strings.h"
#include "shell_fixture.h"

namespace velko::shell_test {
namespace {

using sim::Op;

// These bits are in the reply before GlobalSetup runs. Finding them afterwards shows that the
// module ORs its own bits in and does not assign the whole word.
constexpr uint32_t PresetFlags = 0x80000001;
constexpr uint32_t PresetFlags2 = 0x40000002;
// Compared character for character. The module must be able to produce this text even when
// registering its string table has just failed.
constexpr char SetupFailedMessage[] = "Velko could not be initialized.";

// Reduces the log to the order of its calls, so a test can compare the whole sequence and catch an
// extra call as well as a missing one.
std::vector<Op> OpsOf(const std::vector<sim::CallEntry>& log) {
  std::vector<Op> ops;
  for (const sim::CallEntry& entry : log) ops.push_back(entry.op);
  return ops;
}

TEST_F(ShellTest, GlobalSetupPublishesTheBlockAndOrsItsBitsIntoThoseTheHostSet) {
  host->SetPresetReplyFlags(PresetFlags, PresetFlags2);
  const sim::CommandResult setup = host->GlobalSetup();

  EXPECT_EQ(setup.code, ErrNone);
  // An exact comparison: a capability bit added to the module must be added here too.
  EXPECT_EQ(setup.flags, PresetFlags | FlagOutputExtent | FlagDeepColour);
  EXPECT_EQ(setup.flags2, PresetFlags2 | Flag2FloatColour);
  EXPECT_EQ(setup.message, "");
  EXPECT_EQ(host->reply().version, 0x120600u);
  ASSERT_NE(host->reply().globalHandle, nullptr);
  EXPECT_EQ(host->callRecord().globalHandle, host->reply().globalHandle);
  // The handle is a pointer to the block's pointer, so one dereference gives the block's address,
  // not its contents.
  EXPECT_NE(*host->reply().globalHandle, nullptr) << "the block holds the string-table reference";

  const std::vector<sim::CallEntry> log = host->callLog();
  // ASSERT rather than EXPECT, because the next check reads log[1].
  ASSERT_EQ(OpsOf(log), (std::vector<Op>{Op::RegisterStringTable, Op::NewHandle}));
  EXPECT_EQ(log[1].size, 8u);
  const sim::Ledgers ledgers = host->ledgers();
  EXPECT_EQ(ledgers.registeredStringTables, 1u);
  EXPECT_EQ(ledgers.liveHandles, 1u);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

struct SetupFailure {
  const char* name;
  // The fault names an operation, which call of it fails, and the code it returns.
  // {RegisterStringTable, 1, 1234} makes the first registration return 1234.
  sim::Fault fault;
  // A code from the host comes back unchanged, negative ones included. A null handle carries no
  // code, so the module answers ErrOutOfMemory for it.
  int32_t expectedCode;
  uint64_t expectedReleases;  // the reference left in the module's hands goes back, also after a failed registration
};

class GlobalSetupFailure : public ShellTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(GlobalSetupFailure, ReportsAndLeavesNothingBehind) {
  host->SetPresetReplyFlags(PresetFlags, PresetFlags2);
  host->InjectFault(GetParam().fault);
  const sim::CommandResult setup = host->GlobalSetup();

  EXPECT_EQ(setup.code, GetParam().expectedCode);
  // Only the message flag joins the preset bits: a failed setup must not announce the
  // output-extent and deep-colour abilities that a successful one does.
  EXPECT_EQ(setup.flags, PresetFlags | FlagShowMessage);
  EXPECT_EQ(setup.flags2, PresetFlags2);
  EXPECT_EQ(setup.message, SetupFailedMessage);
  // Version and handles stay empty, so the host is left with no half-built block to send back with
  // later commands.
  EXPECT_EQ(host->reply().version, 0u);
  EXPECT_EQ(host->reply().globalHandle, nullptr);
  EXPECT_EQ(host->callRecord().globalHandle, nullptr);
  EXPECT_EQ(host->callCount(Op::ReleaseStringTable), GetParam().expectedReleases);
  const sim::Ledgers ledgers = host->ledgers();
  EXPECT_EQ(ledgers.registeredStringTables, 0u);
  EXPECT_EQ(ledgers.liveHandles, 0u);
  EXPECT_TRUE(ledgers.problems.empty()) << host->LedgerReport();
}

// In the third row registration succeeds and NewHandle then gives null, so the release undoes a
// completed step. In the first two the release follows the failed registration itself.
INSTANTIATE_TEST_SUITE_P(
    HostFaults, GlobalSetupFailure,
    ::testing::Values(SetupFailure{"RegistrationFails", {Op::RegisterStringTable, 1, 1234}, 1234, 1},
                      SetupFailure{"RegistrationFailsWithNegativeCode", {Op::RegisterStringTable, 1, -7}, -7, 1},
                      SetupFailure{"NewHandleGivesNull", {Op::NewHandle, 1}, ErrOutOfMemory, 1}),
    CaseName());

// The default About text as printf formats it with the version 2 and 4.
std::string FormattedAboutText() {
  std::string text(LocalizedDefaultText(StrAbout));
  const std::string versionFormat = "%ld.%ld";
  // If the default text loses this exact pattern, find returns npos and replace throws, so the
  // test fails instead of comparing an unformatted text.
  text.replace(text.find(versionFormat), versionFormat.size(), "2.4");
  return text;
}

TEST_F(ShellTest, AboutFormatsItsTextWithTheVersionAndShowsNoMessage) {
  SetUpGlobals();
  const sim::CommandResult about = host->About();
  EXPECT_EQ(about.code, ErrNone);
  // The prefix is a literal, while the next check builds its expectation from the default text
  // itself and would follow any change to that text.
  EXPECT_EQ(about.message.rfind("Velko, v2.4", 0), 0u) << about.message;
  EXPECT_EQ(about.message, FormattedAboutText());
  EXPECT_FALSE(about.showsMessage());
}

TEST_F(ShellTest, AboutUsesTheLocalizedTextAsTheFormat) {
  host->SetLocalizedText(StrAbout, "[%ld|%ld] Velko");
  SetUpGlobals();
  EXPECT_EQ(host->About().message, "[2|4] Velko");
}

// A translation cannot make FormatText read more than the two numbers About
// passes, nor read one as a pointer.
TEST_F(ShellTest, ALocalizedAboutTextAskingForMoreArgumentsPrintsThemAsText) {
  host->SetLocalizedText(StrAbout, "%s v%ld.%ld %ld%s%n 100%");
  SetUpGlobals();
  const sim::CommandResult about = host->About();
  EXPECT_EQ(about.code, ErrNone);
  // The leading %s is copied as text and uses up no argument, so the first two %ld still get 2 and
  // 4. The third %ld, the later %s and %n, and the lone % at the end are copied too.
  EXPECT_EQ(about.message, "%s v2.4 %ld%s%n 100%");
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

TEST_F(ShellTest, AboutWithoutATextFromTheHostWritesAnEmptyMessage) {
  SetUpGlobals();
  // A message left from before makes the difference visible between writing an empty string and
  // writing nothing.
  std::strcpy(host->reply().message, "stale");
  host->InjectFault({Op::GetString, 1});
  EXPECT_EQ(host->Call(CmdAbout), ErrNone);
  EXPECT_STREQ(host->reply().message, "");
  EXPECT_EQ(host->reply().flags & FlagShowMessage, 0u);
  EXPECT_EQ(host->callCount(Op::FormatText), 0u) << "a null format must not reach FormatText";
}

TEST_F(ShellTest, GlobalSetdownReleasesTheTableThenFreesTheBlock) {
  SetUpGlobals();
  // Saved first, because GlobalSetdown nulls both fields that hold it.
  const HostHandle block = host->callRecord().globalHandle;
  const sim::CommandResult setdown = host->GlobalSetdown();

  EXPECT_EQ(setdown.code, ErrNone);
  EXPECT_EQ(host->reply().globalHandle, nullptr);
  EXPECT_EQ(host->callRecord().globalHandle, nullptr);
  const std::vector<sim::CallEntry> log = host->callLog();
  // The table's reference lives inside the block, so it has to be released before the block is
  // disposed of; the other order would read freed memory.
  ASSERT_EQ(OpsOf(log), (std::vector<Op>{Op::ReleaseStringTable, Op::DisposeHandle}));
  EXPECT_EQ(log[1].pointer, static_cast<const void*>(block));
  const sim::Ledgers ledgers = host->ledgers();
  EXPECT_EQ(ledgers.registeredStringTables, 0u);
  EXPECT_EQ(ledgers.liveHandles, 0u);
  EXPECT_TRUE(ledgers.problems.empty()) << host->LedgerReport();
}

TEST_F(ShellTest, AWholeLifeLeavesTheHostBalanced) {
  SetUpGlobals();
  EXPECT_EQ(host->About().code, ErrNone);
  EXPECT_EQ(host->ParamsSetup().code, ErrNone);
  EXPECT_EQ(host->GlobalSetdown().code, ErrNone);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
  EXPECT_EQ(host->ledgers().liveHandles, 0u);
}

// About and ParamsSetup cannot work without the block and refuse. GlobalSetdown has nothing to
// release then, and that counts as success.
struct NeedsBlock {
  const char* name;
  uint32_t command;
  int32_t expectedCode;
  bool nullsHandles;  // GlobalSetdown still leaves both globalHandle fields null
};

// The host sends no handle, or a handle whose block pointer is null.
class CommandWithoutBlock : public ShellTest, public ::testing::WithParamInterface<std::tuple<NeedsBlock, bool>> {};

TEST_P(CommandWithoutBlock, ReadsNothingThroughItAndWritesNothingElse) {
  const auto& [command, handleWithoutBlock] = GetParam();
  // Stands in for the block pointer inside a handle. Its address is a valid handle that leads to
  // null, the case that a check of the handle alone would let through.
  void* nullBlock = nullptr;
  const HostHandle handle = handleWithoutBlock ? &nullBlock : nullptr;
  host->callRecord().globalHandle = handle;
  host->reply().globalHandle = handle;
  // Copied after the handles are planted, so the expected records differ from the current ones at
  // most in the handles that GlobalSetdown nulls.
  HostCallRecord expectedCallRecord = host->callRecord();
  EffectReplyRecord expectedReply = host->reply();
  if (command.nullsHandles) {
    expectedCallRecord.globalHandle = nullptr;
    expectedReply.globalHandle = nullptr;
  }

  EXPECT_EQ(host->Call(command.command), command.expectedCode);

  EXPECT_EQ(BytesOf(host->callRecord()), BytesOf(expectedCallRecord));
  EXPECT_EQ(BytesOf(host->reply()), BytesOf(expectedReply));
  // For GlobalSetdown this also means that a handle without a block is not passed to
  // DisposeHandle.
  EXPECT_TRUE(host->callLog().empty());
  EXPECT_EQ(nullBlock, nullptr);
  EXPECT_TRUE(host->ledgers().problems.empty()) << host->LedgerReport();
}

// Three commands times two kinds of missing block give six tests, with names such as
// About_NoHandle.
INSTANTIATE_TEST_SUITE_P(
    NoGlobalBlock, CommandWithoutBlock,
    ::testing::Combine(::testing::Values(NeedsBlock{"About", CmdAbout, ErrBadHostCall, false},
                                         NeedsBlock{"ParamsSetup", CmdParamsSetup, ErrBadHostCall, false},
                                         NeedsBlock{"GlobalSetdown", CmdGlobalSetdown, ErrNone, true}),
                       ::testing::Bool()),
    [](const auto& testInfo) {
      return std::string(std::get<0>(testInfo.param).name) +
             (std::get<1>(testInfo.param) ? "_HandleWithoutBlock" : "_NoHandle");
    });

}  // namespace
}  // namespace velko::shell_test
