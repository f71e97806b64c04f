// Every host operation of a render made to fail at each of its calls, at each
// depth and in both ways of rendering: the render's code is the one the failure
// calls for, and the books balance afterwards (every parameter checked in,
// every service released once, every handle unlocked and disposed once).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

using sim::Op;
using sim::PixelDepth;

constexpr int32_t InjectedCode = 7;

// What the render returns when the nth call of op fails.
int32_t ExpectedCode(Op op, uint64_t nth, PixelDepth depth) {
  switch (op) {
    case Op::NewHandle:
      return ErrOutOfMemory;
    case Op::AcquireService:
      // The world service and the float samplers are tested by their table;
      // the float iteration by its code.
      return depth == PixelDepth::Float && nth == 3 ? ErrMissingService : ErrBadHostCall;
    // Results that are not looked at, and maths that give NaN.
    case Op::LockHandle:
    case Op::UnlockHandle:
    case Op::DisposeHandle:
    case Op::ReleaseService:
    case Op::Sqrt:
    case Op::Sin:
    case Op::Cos:
    case Op::WeightFunction:
      return ErrNone;
    default:
      return InjectedCode;
  }
}

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<PixelDepth, Mode>> {
 protected:
  PixelDepth depth() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
  void SetUp() override { ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error; }

  // 12 x 10, centre (6, 5), radius 30 %: about 4.7 pixels, a few dozen pixels affected.
  static constexpr Frame SmallFrame{120, 30, 6, 5};

  sim::CommandResult RenderOnce(sim::Host& host) {
    sim::World input = sim::MakeTestPattern(12, 10, depth());
    sim::World output(12, 10, depth());
    return RenderFrame(host, mode(), input, output);
  }
};

TEST_P(FaultSweepTest, EveryCallOfEveryOperationFailsCleanly) {
  std::map<Op, uint64_t> callsPerOp;
  {
    auto host = MakeHost(SmallFrame, 2);
    host->SetTracePerPixelCalls(true);
    ASSERT_EQ(RenderOnce(*host).code, ErrNone);
    for (const sim::CallEntry& entry : host->callLog()) {
      if (entry.op != Op::PixelCall) ++callsPerOp[entry.op];
    }
  }
  ASSERT_GT(callsPerOp[AreaSampleOp(depth())], 10u);

  for (const auto& [op, count] : callsPerOp) {
    for (uint64_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE(std::string(sim::OpName(op)) + " call " + std::to_string(nth));
      auto host = MakeHost(SmallFrame, 2);
      host->SetTracePerPixelCalls(true);
      host->InjectFault({op, nth, InjectedCode, true});
      const sim::CommandResult result = RenderOnce(*host);
      EXPECT_EQ(result.code, ExpectedCode(op, nth, depth()));
      EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
      const sim::Ledgers books = host->ledgers();
      EXPECT_EQ(books.handlesAllocated, books.handlesDisposed + 1) << "only the GlobalBlock lives on";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllDepths, FaultSweepTest, AllDepthsAndModes, DepthModeName());

}  // namespace
}  // namespace velko::render_test
