// An exception that the host's float iteration lets through: the float render
// still gives back the sampling service, the iteration service and both tables,
// and answers with a code instead of letting the exception reach the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "host/codes.h"
#include "render/render_depth.h"

namespace velko {
namespace {

// Calls RenderFloat directly with a hand-built host record and checks that all it took is returned
// when the iteration throws. The fake host functions share one global tally: taking adds one and
// giving back subtracts one, so zero everywhere at the end means balanced. The broker hands out
// the sampling table and the throwing iteration table, so the exception starts deep inside the
// render.
struct Books {
  int liveHandles = 0;
  int lockedHandles = 0;
  std::map<std::string, int> heldServices;
};
Books books;

// The angle and radius are non-zero, so the render goes on to build its tables instead of merely
// copying the input.
int32_t Checkout(EffectRef, int32_t index, int32_t, int32_t, int32_t, ParamDecl* fill) {
  if (index == ParamIndexRadius) fill->u.slider.value = 30 * FixedOne;
  if (index == ParamIndexCenter) fill->u.point = {4 * FixedOne, 4 * FixedOne, {}, 0, 0, 0};
  if (index == ParamIndexAngle) fill->u.angle.value = 90 * FixedOne;
  return ErrNone;
}
int32_t Checkin(EffectRef, ParamDecl*) { return ErrNone; }
double Sqrt(double value) { return std::sqrt(value); }
double Weight(double value) { return std::exp(-4 * value * value); }
int32_t GetCallback(EffectRef, int32_t, int32_t, int32_t, HostFunction* fill) {
  *fill = reinterpret_cast<HostFunction>(&Weight);
  return ErrNone;
}
// A handle is a pointer to a cell that holds the block's address, hence two allocations. Dispose
// has to free the block first, because its address is read from the cell.
HostHandle NewHandle(uint64_t size) {
  ++books.liveHandles;
  auto* handle = static_cast<void**>(std::malloc(sizeof(void*)));
  *handle = std::malloc(size);
  return handle;
}
int32_t Lock(HostHandle) {
  ++books.lockedHandles;
  return ErrNone;
}
int32_t Unlock(HostHandle) {
  --books.lockedHandles;
  return ErrNone;
}
int32_t Dispose(HostHandle handle) {
  --books.liveHandles;
  std::free(*handle);
  std::free(handle);
  return ErrNone;
}
int32_t AreaSample(EffectRef, Fixed, Fixed, const SampleParams*, PixelFloat*) { return ErrNone; }
int32_t ThrowingIterate(HostCallRecord*, int32_t, int32_t, EffectWorld*, HostRect*, void*, PixelFunctionFloat,
                        EffectWorld*) {
  throw std::runtime_error("host trouble");
}
const SamplingFloatSuite1 samplingSuite{nullptr, AreaSample, AreaSample};
const IterateFloatSuite1 iterateSuite{ThrowingIterate};
// A name other than the sampling service's gets the iteration table, so this broker suits a render
// that asks for just these two.
int32_t Acquire(const char* name, int32_t, const void** table) {
  const std::string service = name;
  *table = service == SamplingFloatSuiteName ? static_cast<const void*>(&samplingSuite) : &iterateSuite;
  ++books.heldServices[service];
  return ErrNone;
}
int32_t Release(const char* name, int32_t) {
  --books.heldServices[name];
  return ErrNone;
}
const ServiceBroker broker{Acquire, Release};

TEST(RenderFloat, ExceptionFromTheIterationGivesEverythingBack) {
  UtilityCallbacks utilities{};
  utilities.Sqrt = Sqrt;
  utilities.GetCallbackAddress = GetCallback;
  utilities.NewHandle = NewHandle;
  utilities.LockHandle = Lock;
  utilities.UnlockHandle = Unlock;
  utilities.DisposeHandle = Dispose;
  HostCallRecord in{};
  in.CheckoutParam = Checkout;
  in.CheckinParam = Checkin;
  in.utilities = &utilities;
  in.serviceBroker = &broker;
  // Ratios of 1:1 keep the radius at 30 % of the 8 x 8 diagonal, about 3.39 pixels.
  in.resolutionX = in.resolutionY = in.pixelAspect = {1, 1};
  EffectReplyRecord out{};
  EffectWorld input{}, output{};
  output.width = output.height = 8;
  output.extent = {0, 0, 8, 8};

  // The runtime_error has to arrive here as a plain return code.
  EXPECT_EQ(RenderFloat(&in, &out, &input, &output), ErrBadHostCall);
  EXPECT_EQ(books.liveHandles, 0);
  EXPECT_EQ(books.lockedHandles, 0);
  EXPECT_EQ(books.heldServices[SamplingFloatSuiteName], 0);
  EXPECT_EQ(books.heldServices[IterateFloatSuiteName], 0);
  EXPECT_EQ(out.flags & FlagShowMessage, 0u);
}

}  // namespace
}  // namespace velko
