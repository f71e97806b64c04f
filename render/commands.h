// The two frame commands. Each finds the output's pixel depth and runs the
// render of that depth; the result is the first error met, or ErrNone.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// Render (command 11): the input is the world of params[0], the output the
// entry point's output world.
int32_t RenderCommand(HostCallRecord* in, EffectReplyRecord* out, ParamList params, EffectWorld* output);

// Render8, Render16 or RenderFloat for an output of depth 8, 16 or 32. Any other
// depth touches nothing and returns ErrBadHostCall: the depth query reports only
// those three, so another value is a fault that no render may guess at.
int32_t RenderAtDepth(int32_t depth, HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input,
                      EffectWorld* output);

// RegionRender (command 24): both worlds come from the extra record's callbacks,
// the input from checkout 0 that PreRender made.
int32_t RegionRenderCommand(HostCallRecord* in, EffectReplyRecord* out, RegionRenderExtra* extra);

}  // namespace velko
