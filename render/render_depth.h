// The render of one frame at one pixel depth: parameters, the copy when there is
// nothing to do, the frame's geometry and tables, and the host's iteration with
// the depth's pixel function. input is sampled, output written. Returns ErrNone
// or the first error met; every handle, service and parameter taken is given
// back on every path.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

int32_t Render8(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output);
int32_t Render16(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output);
int32_t RenderFloat(HostCallRecord* in, EffectReplyRecord* out, EffectWorld* input, EffectWorld* output);

}  // namespace velko
