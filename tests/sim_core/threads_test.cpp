// Renders through the host's pool give the same pixels on one thread and on
// many, and the host's bookkeeping holds up while pool threads call in.
#include <gtest/gtest.h>

#include "sim/engine/test_pattern.h"
#include "sim/engine/world.h"
#include "tests/sim_core/sim_core_fixture.h"

namespace velko::test {
namespace {

TEST(HostThreads, OneAndManyThreadsRenderTheSamePixelsWithTracingOn) {
  const auto module = LoadOrFail(VELKO_DEFAULT_MODULE_PATH);
  const sim::World input = sim::MakeTestPattern(80, 60, sim::PixelDepth::Float);
  sim::World one(80, 60, sim::PixelDepth::Float);
  sim::World many(80, 60, sim::PixelDepth::Float);
  for (auto [threads, output] : {std::pair{1u, &one}, std::pair{4u, &many}}) {
    sim::Host host(module, sim::HostOptions{threads});
    EXPECT_EQ(host.threadCount(), threads);
    host.SetTracePerPixelCalls(true);  // logging from every pool thread at once
    ASSERT_EQ(host.GlobalSetup().code, 0);
    ASSERT_EQ(host.ParamsSetup().code, 0);
    host.SetParam(ParamIndexAngle, sim::AngleValue{120});
    ASSERT_EQ(host.Render(input, *output).code, 0);
    EXPECT_EQ(host.callCount(sim::Op::PixelCall), 80u * 60u);
    ASSERT_EQ(host.GlobalSetdown().code, 0);
    EXPECT_TRUE(host.Balanced()) << host.LedgerReport();
  }
  EXPECT_TRUE(sim::SamePixels(one, many));
}

}  // namespace
}  // namespace velko::test
