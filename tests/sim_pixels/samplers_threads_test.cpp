#include <gtest/gtest.h>

#include "host/codes.h"
#include "sim/engine/iterate.h"
#include "sim/engine/samplers.h"
#include "sim/engine/world.h"
#include "tests/sim_pixels/pixel_fixtures.h"

namespace velko::sim {
namespace {

struct SwirlLikeSampling {
  AreaSampleCache* cache;
  SampleParams params;
};

// Samples a rotated, widening footprint the way the effect does: every pixel
// call at a different source point and radius, many threads at once.
template <class Pixel>
int32_t SampleRotated(void* context, int32_t x, int32_t y, Pixel*, Pixel* out) {
  auto& sampling = *static_cast<SwirlLikeSampling*>(context);
  SampleParams params = sampling.params;
  params.xRadius = params.yRadius = FixedOne / 2 + ((x * 7 + y * 3) % 31) * (FixedOne / 2);
  const Fixed sourceX = (y * 3 + x / 2) * (FixedOne / 3);
  const Fixed sourceY = (x * 2 + y / 3) * (FixedOne / 5);
  return AreaSample(*sampling.cache, sourceX, sourceY, &params, out);
}

template <class Pixel>
class SamplerThreads : public ::testing::Test {};
using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(SamplerThreads, PixelTypes);

// Every thread may be the first to need a band of the tables; the result must
// not depend on which one built it.
TYPED_TEST(SamplerThreads, ConcurrentFirstUseGivesTheSameSamplesAsOneThread) {
  const PixelDepth depth = testing::DepthOf<TypeParam>::depth;
  const World source = testing::NoiseWorld<TypeParam>(64, 400, 11);
  const HostRect area{0, 0, 64, 400};
  World single(64, 400, depth);
  {
    AreaSampleCache cache;
    SwirlLikeSampling sampling{&cache, testing::SampleParamsFor(source, 0, 0)};
    ThreadPool one(1);
    ASSERT_EQ(
        IterateWorld<TypeParam>(one, source.record(), &area, &sampling, SampleRotated<TypeParam>, single.record()),
        ErrNone);
  }
  for (unsigned threads : {4u, 15u}) {
    AreaSampleCache cache;
    SwirlLikeSampling sampling{&cache, testing::SampleParamsFor(source, 0, 0)};
    ThreadPool pool(threads);
    World many(64, 400, depth);
    ASSERT_EQ(IterateWorld<TypeParam>(pool, source.record(), &area, &sampling, SampleRotated<TypeParam>, many.record()),
              ErrNone);
    EXPECT_TRUE(SamePixels(single, many)) << threads << " threads";
  }
}

}  // namespace
}  // namespace velko::sim
