/*
 * Passes the host's render request on to a checkout of the input layer and hands the resulting
 * rectangles and flag back as the effect's own.
 */
#include "effect/pre_render.h"

#include "host/codes.h"

namespace velko {

int32_t PreRender(HostCallRecord* in, PreRenderExtra* extra) noexcept {
  if (extra == nullptr || extra->request == nullptr || extra->callbacks == nullptr ||
      extra->preRenderOutput == nullptr) {
    return ErrBadHostCall;
  }
  // CheckoutLayer gets a pointer to this copy, so the host's request is not exposed to changes.
  RenderRequest request = *extra->request;
  CheckoutResult result{};
  const int32_t error = extra->callbacks->CheckoutLayer(in->effectRef, ParamIndexInput, InputCheckoutId, &request,
                                                        in->frameTime, in->frameTimeStep, in->frameTimeScale, &result);
  PreRenderOutput* output = extra->preRenderOutput;
  output->firstRect = result.firstRect;
  output->secondRect = result.secondRect;
  output->flagByte = result.flagByte;
  return error;
}

}  // namespace velko
