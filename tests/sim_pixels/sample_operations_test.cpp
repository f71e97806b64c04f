// The area samplers as the module reaches them: through the host's tables,
// from inside a command. Unwatched calls go straight to the sampler; refused,
// traced and faulted calls take the bookkeeping path.
#include <gtest/gtest.h>

#include "host/codes.h"
#include "sim/engine/samplers.h"
#include "tests/sim_core/sim_core_fixture.h"
#include "tests/sim_pixels/pixel_fixtures.h"

namespace velko::test {
namespace {

using sim::testing::SameBytes;

// The depth's area sampler from the call record, as the renders find it.
template <class Pixel>
SampleFnOf<Pixel> AreaSamplerIn(HostCallRecord* in);
template <>
SampleFnOf<Pixel8> AreaSamplerIn<Pixel8>(HostCallRecord* in) {
  return in->utilities->AreaSample8;
}
template <>
SampleFnOf<Pixel16> AreaSamplerIn<Pixel16>(HostCallRecord* in) {
  return in->utilities->AreaSample16;
}
// The float sampler is not in the utilities table, so it is looked up through the service broker.
// A failed lookup gives nullptr, which SampleInside must test before calling.
template <>
SampleFnOf<PixelFloat> AreaSamplerIn<PixelFloat>(HostCallRecord* in) {
  const void* suite = nullptr;
  if (in->serviceBroker->AcquireService(SamplingFloatSuiteName, SamplingFloatSuiteVersion, &suite) != ErrNone) {
    return nullptr;
  }
  // Paired with the acquire at once, so callers get a plain function pointer and have nothing to
  // hand back.
  in->serviceBroker->ReleaseService(SamplingFloatSuiteName, SamplingFloatSuiteVersion);
  return static_cast<const SamplingFloatSuite1*>(suite)->AreaSampleFloat;
}

// Names the operation under which the host counts and faults this depth's sampler; a type other
// than Pixel8 and Pixel16 falls through to the float one.
template <class Pixel>
constexpr sim::Op AreaSampleOp = std::is_same_v<Pixel, Pixel8>    ? sim::Op::AreaSample8
                                 : std::is_same_v<Pixel, Pixel16> ? sim::Op::AreaSample16
                                                                  : sim::Op::AreaSampleFloat;

template <class Pixel>
class SampleOperations : public ProbeHostTest {
 protected:
  // Samples a small footprint through the host's table with ref; the marker
  // pixel stands where nothing was written.
  int32_t SampleInside(bool ownRef, Pixel* result) {
    // Stays -1 if the command never gets as far as the sampler, so a missing service cannot pass
    // for a sampler result.
    int32_t code = -1;
    Inside([&](HostCallRecord* in, EffectReplyRecord*) {
      const SampleFnOf<Pixel> sampler = AreaSamplerIn<Pixel>(in);
      if (sampler == nullptr) return ErrMissingService;
      // The address of a local stands in for a foreign ref: not null, but not the one the host
      // passed in.
      const EffectRef ref = ownRef ? in->effectRef : reinterpret_cast<EffectRef>(&code);
      code = sampler(ref, Position, Position, &params, result);
      return 0;
    });
    return code;
  }

  // Off the pixel grid on both axes: with FixedOne at 65536 this is 131072 + 21845 = 152917, so
  // the result is a true blend of pixels.
  static constexpr Fixed Position = 2 * FixedOne + FixedOne / 3;
  const sim::World world = sim::testing::NoiseWorld<Pixel>(7, 6, 5);
  // Must be declared after world, because members initialise in order and params points at world's
  // record.
  const SampleParams params = sim::testing::SampleParamsFor(world, FixedOne + FixedOne / 7, FixedOne + FixedOne / 7);
  static constexpr Pixel Marker{7, 7, 7, 7};
};
using PixelTypes = ::testing::Types<Pixel8, Pixel16, PixelFloat>;
TYPED_TEST_SUITE(SampleOperations, PixelTypes);

TYPED_TEST(SampleOperations, UnwatchedTracedAndFaultedCallsEachDoTheirPart) {
  TypeParam expected{};
  sim::AreaSampleCache cache;
  // The direct call, with a cache of its own, sets the bytes that the calls through the host must
  // reproduce.
  ASSERT_EQ(sim::AreaSample(cache, this->Position, this->Position, &this->params, &expected), ErrNone);

  TypeParam unwatched = this->Marker;
  EXPECT_EQ(this->SampleInside(true, &unwatched), ErrNone);
  EXPECT_TRUE(SameBytes(unwatched, expected));
  EXPECT_EQ(this->host.callCount(AreaSampleOp<TypeParam>), 0u);

  this->host.SetTracePerPixelCalls(true);
  TypeParam traced = this->Marker;
  EXPECT_EQ(this->SampleInside(true, &traced), ErrNone);
  EXPECT_TRUE(SameBytes(traced, expected));
  EXPECT_EQ(this->host.callCount(AreaSampleOp<TypeParam>), 1u);
  this->host.SetTracePerPixelCalls(false);

  // The unwatched call left the count at 0 and the traced one made it 1, so the next watched call
  // is number 2. Another traced call before this point would shift that number.
  this->host.InjectFault(sim::Fault{AreaSampleOp<TypeParam>, 2, ErrOutOfMemory});
  TypeParam faulted = this->Marker;
  EXPECT_EQ(this->SampleInside(true, &faulted), ErrOutOfMemory);
  // An injected failure must come back before the destination is written.
  EXPECT_TRUE(SameBytes(faulted, this->Marker));
  EXPECT_TRUE(this->host.Balanced()) << this->host.LedgerReport();
}

TYPED_TEST(SampleOperations, AForeignEffectRefIsRefusedAndReported) {
  TypeParam result = this->Marker;
  EXPECT_EQ(this->SampleInside(false, &result), ErrBadHostCall);
  EXPECT_TRUE(SameBytes(result, this->Marker));
  EXPECT_FALSE(this->host.ledgers().problems.empty());
  // The problem was provoked on purpose, so it is cleared before the test ends.
  this->host.ClearProblems();
}

}  // namespace
}  // namespace velko::test
