// One frame rendered in both ways and at one and many threads gives the same
// pixels at every depth: the pixel calls share nothing they write.
#include <gtest/gtest.h>

#include "tests/render/render_fixture.h"

namespace velko::render_test {
namespace {

using sim::PixelDepth;

TEST(RenderThreads, OneAndManyThreadsGiveIdenticalPixels) {
  ASSERT_NE(BuiltModule(), nullptr) << sim::LoadModule(VELKO_DEFAULT_MODULE_PATH).error;
  const Frame frame{150, 40, 41.5, 30.25};
  for (PixelDepth depth : sim::AllPixelDepths) {
    SCOPED_TRACE(DepthName(depth));
    const sim::World input = sim::MakeTestPattern(96, 64, depth);
    sim::World reference(96, 64, depth);
    {
      auto host = MakeHost(frame, 1);
      sim::World source = sim::MakeTestPattern(96, 64, depth);
      ASSERT_EQ(host->Render(source, reference).code, ErrNone);
    }
    ASSERT_FALSE(sim::SamePixels(input, reference)) << "the frame distorts something";
    for (Mode mode : {Mode::Render, Mode::SmartRender}) {
      for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::string(ModeName(mode)) + " on " + std::to_string(threads) + " threads");
        auto host = MakeHost(frame, threads);
        sim::World source = sim::MakeTestPattern(96, 64, depth);
        sim::World output(96, 64, depth);
        ASSERT_EQ(RenderFrame(*host, mode, source, output).code, ErrNone);
        EXPECT_TRUE(sim::SamePixels(reference, output));
        EXPECT_TRUE(host->Balanced()) << host->LedgerReport();
      }
    }
  }
}

}  // namespace
}  // namespace velko::render_test
