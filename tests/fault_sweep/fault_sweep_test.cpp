// The fault sweep: every call that a render makes is made to fail in turn, at
// each depth and in both ways of rendering, on an ordinary frame and on the
// paths a render takes after a first failure (a table that cannot be had, a
// service without a table, a failing query or iteration) or on the copy path
// of a zero angle. The render's code must be the one that the earliest failure
// calls for (one table below), and the books must balance afterwards: every
// parameter checked in, every service released once, every handle unlocked and
// disposed once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

using sim::Op;
using sim::PixelDepth;

constexpr int32_t InjectedCode = 7;

// What a failing call makes of the render's result, if anything: the first
// such call in the order of the calls decides the code.
std::optional<int32_t> CodeOfFailure(const sim::CallEntry& call) {
  switch (call.op) {
    case Op::NewHandle:
      return ErrOutOfMemory;
    case Op::AcquireService:
      // The float iteration's service is tested by its code, the others by their table.
      return call.name == "PF iterateFloat Suite" ? ErrMissingService : ErrBadHostCall;
    // Results that are not looked at, texts that only go missing, and maths that give NaN.
    case Op::LockHandle:
    case Op::UnlockHandle:
    case Op::DisposeHandle:
    case Op::ReleaseService:
    case Op::GetString:
    case Op::CopyText:
    case Op::FormatText:
    case Op::Sqrt:
    case Op::Sin:
    case Op::Cos:
    case Op::WeightFunction:
      return std::nullopt;
    default:
      return call.result;
  }
}

int32_t ExpectedCode(const std::vector<sim::CallEntry>& calls) {
  for (const sim::CallEntry& call : calls) {
    if (!call.faulted) continue;
    if (const std::optional<int32_t> code = CodeOfFailure(call)) return *code;
  }
  return ErrNone;
}

// A path to sweep: the frame and the fault that leads onto it.
struct Path {
  const char* name;
  Frame frame;
  std::optional<sim::Fault> firstFault;
  bool floatOnly = false;
};

// 12 x 10, centre (6, 5), radius 30 %: about 4.7 pixels, a few dozen pixels affected.
const Path Paths[] = {
    {"OrdinaryFrame", {120, 30, 6, 5}, std::nullopt},
    {"CopyOfAZeroAngle", {0, 30, 6, 5}, std::nullopt},
    {"NoWeightsTable", {120, 30, 6, 5}, sim::Fault{Op::NewHandle, 1, 0}},
    {"NoAntiAliasTable", {120, 30, 6, 5}, sim::Fault{Op::NewHandle, 2, 0}},
    {"WorldServiceWithoutTable", {120, 30, 6, 5}, sim::Fault{Op::AcquireService, 1, 0, true}},
    {"SamplingServiceWithoutTable", {120, 30, 6, 5}, sim::Fault{Op::AcquireService, 2, 0, true}, true},
    {"FailingPixelFormat", {120, 30, 6, 5}, sim::Fault{Op::GetPixelFormat, 1, InjectedCode}},
    {"FailingIteration8", {120, 30, 6, 5}, sim::Fault{Op::Iterate8, 1, InjectedCode}},
    {"FailingIteration16", {120, 30, 6, 5}, sim::Fault{Op::Iterate16, 1, InjectedCode}},
    {"FailingIterationFloat", {120, 30, 6, 5}, sim::Fault{Op::IterateFloat, 1, InjectedCode}, true},
};

class FaultSweep : public ::testing::TestWithParam<std::tuple<PixelDepth, Mode>> {
 protected:
  PixelDepth depth() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
  void SetUp() override { ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error; }

  std::unique_ptr<sim::Host> RenderOnce(const Path& path, std::optional<sim::Fault> secondFault,
                                        sim::CommandResult* result) {
    auto host = MakeHost(path.frame, 2);
    host->SetTracePerPixelCalls(true);
    if (path.firstFault) host->InjectFault(*path.firstFault);
    if (secondFault) host->InjectFault(*secondFault);
    sim::World input = sim::MakeTestPattern(12, 10, depth());
    sim::World output(12, 10, depth());
    *result = RenderFrame(*host, mode(), input, output);
    return host;
  }
};

TEST_P(FaultSweep, EveryCallOfEachPathFailsCleanly) {
  int swept = 0;
  for (const Path& path : Paths) {
    const bool iterationPath =
        path.firstFault && (path.firstFault->op == Op::Iterate8 || path.firstFault->op == Op::Iterate16 ||
                            path.firstFault->op == Op::IterateFloat);
    if (iterationPath && path.firstFault->op != IterateOp(depth())) continue;
    if (path.floatOnly && depth() != PixelDepth::Float) continue;
    SCOPED_TRACE(path.name);

    std::map<Op, uint64_t> callsPerOp;
    {
      sim::CommandResult firstResult;
      auto host = RenderOnce(path, std::nullopt, &firstResult);
      ASSERT_EQ(firstResult.code, ExpectedCode(host->callLog()));
      ASSERT_TRUE(host->Balanced()) << host->LedgerReport();
      for (const sim::CallEntry& entry : host->callLog()) {
        if (entry.op != Op::PixelCall) ++callsPerOp[entry.op];
      }
    }
    if (!path.firstFault && path.frame.angleDegrees != 0) {
      ASSERT_GT(callsPerOp[AreaSampleOp(depth())], 10u) << "the ordinary frame samples";
    }

    for (const auto& [op, count] : callsPerOp) {
      for (uint64_t nth = 1; nth <= count; ++nth) {
        // The first fault's own call cannot fail twice.
        if (path.firstFault && path.firstFault->op == op && path.firstFault->nthCall == nth) continue;
        SCOPED_TRACE(std::string(sim::OpName(op)) + " call " + std::to_string(nth));
        sim::CommandResult result;
        auto host = RenderOnce(path, sim::Fault{op, nth, InjectedCode, true}, &result);
        ++swept;
        EXPECT_EQ(result.code, ExpectedCode(host->callLog()));
        EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
        const sim::Ledgers books = host->ledgers();
        EXPECT_EQ(books.handlesAllocated, books.handlesDisposed + 1) << "only the GlobalBlock lives on";
        // A failure text always comes with the flag (a host that writes no text
        // may leave the flag alone).
        if (!result.message.empty()) {
          EXPECT_TRUE(result.showsMessage()) << result.message;
        }
      }
    }
  }
  RecordProperty("renders", swept);  // in the XML/JSON report
}

INSTANTIATE_TEST_SUITE_P(AllDepths, FaultSweep, AllDepthsAndModes, DepthModeName());

}  // namespace
}  // namespace velko::render_test
