/*
 * Runs the render that matches the output's pixel depth for the host's two frame commands. They
 * differ only in where the worlds come from: one takes them from its arguments, the other checks
 * them out through callbacks. Both then share one path, which asks the host for the depth and
 * switches on it, and the first code that is not ErrNone goes straight back to the caller.
 */
#include "render/commands.h"

#include "host/codes.h"
#include "host/services.h"
#include "render/render_depth.h"

namespace velko {

// The one depth switch.
int32_t RenderAtDepth(int32_t depth, HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input,
                      EffectWorld* output) {
  switch (depth) {
    case 8:
      return Render8(in, out, input, output);
    case 16:
      return Render16(in, out, input, output);
    case 32:
      return RenderFloat(in, out, input, output);
    default:
      return ErrBadHostCall;
  }
}

namespace {

// The output's depth decides, whatever the input's.
int32_t RenderByOutputDepth(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output) {
  int32_t depth = 0;
  // The depth is used only once the query has succeeded; otherwise no render runs.
  if (const int32_t code = KOFX_GetEffectWorldRGBDepth(in, out, output, &depth); code != ErrNone) return code;
  return RenderAtDepth(depth, in, out, input, output);
}

}  // namespace

int32_t RenderCommand(HostCallRecord* in, EffectReplyRecord* out, ParamList params, EffectWorld* output) {
  // The order matters: params must be known non-null before its input entry is read.
  if (params == nullptr || params[ParamIndexInput] == nullptr || output == nullptr) return ErrBadHostCall;
  return RenderByOutputDepth(in, out, &params[ParamIndexInput]->u.layer.world, output);
}

int32_t RegionRenderCommand(HostCallRecord* in, EffectReplyRecord* out, RegionRenderExtra* extra) {
  if (extra == nullptr || extra->callbacks == nullptr) return ErrBadHostCall;
  EffectWorld* input = nullptr;
  // A failed input checkout returns before the output is asked for.
  if (const int32_t code = extra->callbacks->CheckoutLayerPixels(in->effectRef, InputCheckoutId, &input);
      code != ErrNone) {
    return code;
  }
  EffectWorld* output = nullptr;
  if (const int32_t code = extra->callbacks->CheckoutOutput(in->effectRef, &output); code != ErrNone) return code;
  // A success without a world would leave nothing to render from or into.
  if (input == nullptr || output == nullptr) return ErrBadHostCall;
  return RenderByOutputDepth(in, out, input, output);
}

}  // namespace velko
