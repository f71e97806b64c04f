// A host that calls carelessly: records or parameter lists left null, extras
// without their tables, GlobalSetup twice. The module answers ErrBadHostCall
// where it would otherwise follow a null pointer, and leaks nothing.
#include <functional>
#include <string>

#include "shell_fixture.h"
#include "sim/engine/world.h"

namespace velko::shell_test {
namespace {

using sim::Op;

// A row pairs a command with a function that damages the arguments through references. The loop
// builds a complete call first and lets the row take one thing away, so a refusal can be traced to
// what the row's name says is missing.
struct MissingRecord {
  const char* name;
  uint32_t command;
  // Spoils one of the arguments that Call would pass.
  std::function<void(HostCallRecord*& in, EffectReplyRecord*& out, ParamList& params, EffectWorld*& output,
                     void*& extra)>
      spoil;
};

TEST_F(ShellTest, MissingRecordsAreRefusedWithoutAHostCall) {
  SetUpGlobals();
  ASSERT_EQ(host->ParamsSetup().code, ErrNone);
  // SetUpGlobals and ParamsSetup may call the host; clearing the log here makes the empty-log
  // check in the loop speak for the refused calls alone.
  host->ClearCallLog();
  sim::World input(8, 8, sim::PixelDepth::Eight);
  sim::World outputWorldOwner(8, 8, sim::PixelDepth::Eight);
  ParamDecl inputLayer{};
  inputLayer.u.layer.world = *input.record();
  // Slot 0 is the input layer. Slots 1 to 3 belong to the three parameters that ParamsSetup
  // declares and stay null in every row.
  ParamDecl* paramsArray[] = {&inputLayer, nullptr, nullptr, nullptr};
  RenderRequest request = host->MakeRenderRequest(*outputWorldOwner.record());
  PreRenderOutput preRenderOutput{};
  PreRenderExtra preRenderExtra{&request, &preRenderOutput, &host->preRenderCallbacks()};
  RegionRenderExtra regionRenderExtra{};
  regionRenderExtra.callbacks = &host->regionRenderCallbacks();

  using In = HostCallRecord*&;
  using Out = EffectReplyRecord*&;
  using Params = ParamList&;
  using Output = EffectWorld*&;
  using Extra = void*&;
  const auto noCallRecord = [](In in, Out, Params, Output, Extra) { in = nullptr; };
  const auto noReply = [](In, Out out, Params, Output, Extra) { out = nullptr; };
  HostCallRecord withoutUtilities = host->callRecord();
  withoutUtilities.utilities = nullptr;
  const auto noUtilities = [&](In in, Out, Params, Output, Extra) { in = &withoutUtilities; };
  // Every copy loses one pointer and keeps the other two, so the three records an extra leads to
  // are tested one at a time.
  PreRenderExtra preRenderWithoutRequest = preRenderExtra, preRenderWithoutOutput = preRenderExtra,
                 preRenderWithoutCallbacks = preRenderExtra;
  preRenderWithoutRequest.request = nullptr;
  preRenderWithoutOutput.preRenderOutput = nullptr;
  preRenderWithoutCallbacks.callbacks = nullptr;
  // Value-initialised, so its callbacks pointer is already null and needs no line of its own.
  RegionRenderExtra regionRenderWithoutCallbacks{};

  // The capturing functions hold references to the locals above, so the table must not outlive
  // this test body.
  const MissingRecord rows[] = {
      {"Render without a parameter list", CmdRender, [](In, Out, Params params, Output, Extra) { params = nullptr; }},
      {"Render without the input layer's record", CmdRender,
       [&](In, Out, Params params, Output, Extra) {
         paramsArray[0] = nullptr;
         params = paramsArray;
       }},
      {"Render without an output world", CmdRender, [](In, Out, Params, Output output, Extra) { output = nullptr; }},
      {"PreRender without an extra", CmdPreRender, [](In, Out, Params, Output, Extra extra) { extra = nullptr; }},
      {"PreRender without a request", CmdPreRender,
       [&](In, Out, Params, Output, Extra extra) { extra = &preRenderWithoutRequest; }},
      {"PreRender without an answer record", CmdPreRender,
       [&](In, Out, Params, Output, Extra extra) { extra = &preRenderWithoutOutput; }},
      {"PreRender without callbacks", CmdPreRender,
       [&](In, Out, Params, Output, Extra extra) { extra = &preRenderWithoutCallbacks; }},
      {"RegionRender without an extra", CmdRegionRender, [](In, Out, Params, Output, Extra extra) { extra = nullptr; }},
      {"RegionRender without callbacks", CmdRegionRender,
       [&](In, Out, Params, Output, Extra extra) { extra = &regionRenderWithoutCallbacks; }},
      {"About without a call record", CmdAbout, noCallRecord},
      {"About without a reply", CmdAbout, noReply},
      {"About without utility callbacks", CmdAbout, noUtilities},
      {"GlobalSetup without a call record", CmdGlobalSetup, noCallRecord},
      {"GlobalSetup without a reply", CmdGlobalSetup, noReply},
      {"GlobalSetdown without a reply", CmdGlobalSetdown, noReply},
      {"ParamsSetup without a reply", CmdParamsSetup, noReply},
      {"Render without a call record", CmdRender, noCallRecord},
      {"Render without utility callbacks", CmdRender, noUtilities},
      {"PreRender without a call record", CmdPreRender, noCallRecord},
      {"RegionRender without a reply", CmdRegionRender, noReply},
  };
  for (const MissingRecord& row : rows) {
    SCOPED_TRACE(row.name);
    // The row without the input layer's record nulls this slot in the shared array. Without the
    // reset, every row after it would lack the layer too.
    paramsArray[0] = &inputLayer;
    // These are fresh local pointers for each row. A row that nulls one changes the local and
    // leaves the fixture's own record as it was.
    HostCallRecord* in = &host->callRecord();
    EffectReplyRecord* out = &host->reply();
    ParamList params = paramsArray;
    EffectWorld* outputWorld = outputWorldOwner.record();
    // The cast gives both branches the common type void*, as the two extra types are unrelated.
    // Commands other than PreRender get the RegionRender extra, needed or not.
    void* extra = row.command == CmdPreRender ? static_cast<void*>(&preRenderExtra) : &regionRenderExtra;
    row.spoil(in, out, params, outputWorld, extra);
    // The entry point is called directly because host->Call takes no call record or reply from its
    // caller, so it could not pass a null one.
    EXPECT_EQ(BuiltModule()->entry()(row.command, in, out, params, outputWorld, extra), ErrBadHostCall);
    // The log is not cleared between rows, so a call made by one row also fails the rows after it.
    // Look at the first failing row.
    EXPECT_TRUE(host->callLog().empty());
  }
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

// The old block and its string table go back before the new ones are taken.
TEST_F(ShellTest, GlobalSetupTwiceReleasesTheFirstBlock) {
  SetUpGlobals();
  // Kept because the second GlobalSetup replaces the field. The new handle is not compared with
  // it, since an address that has been freed may be handed out again.
  const HostHandle first = host->callRecord().globalHandle;
  const sim::CommandResult again = host->GlobalSetup();
  EXPECT_EQ(again.code, ErrNone);
  EXPECT_EQ(host->reply().version, 0x120600u);
  ASSERT_NE(host->callRecord().globalHandle, nullptr);
  EXPECT_EQ(host->callRecord().globalHandle, host->reply().globalHandle);

  std::vector<Op> ops;
  for (const sim::CallEntry& entry : host->callLog()) ops.push_back(entry.op);
  // The list is exact, so it also relies on SetUpGlobals leaving the log empty. Entry 1 is then
  // the DisposeHandle whose pointer is checked next.
  EXPECT_EQ(ops, (std::vector<Op>{Op::ReleaseStringTable, Op::DisposeHandle, Op::RegisterStringTable, Op::NewHandle}));
  EXPECT_EQ(host->callLog()[1].pointer, static_cast<const void*>(first));
  const sim::Ledgers ledgers = host->ledgers();
  // Two tables were registered and one released, which leaves one; the handles add up the same
  // way.
  EXPECT_EQ(ledgers.registeredStringTables, 1u);
  EXPECT_EQ(ledgers.liveHandles, 1u);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();

  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that About can work from the second block.
  EXPECT_EQ(host->About().message.rfind("Velko, v2.4", 0), 0u);
  EXPECT_EQ(host->GlobalSetdown().code, ErrNone);
  EXPECT_EQ(host->ledgers().liveHandles, 0u);
  EXPECT_EQ(host->ledgers().registeredStringTables, 0u);
  EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
}

}  // namespace
}  // namespace velko::shell_test
