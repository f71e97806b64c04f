// ParamsSetup (command 4): declares Angle, Velko Radius and Velko Center, which
// take the parameter indexes 1 to 3 after the host's input layer.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// Writes 4 into out->paramCount once all three declarations succeeded; the first
// failing AddParam ends it with that code. ErrBadHostCall, writing nothing, when
// the host sent no GlobalBlock.
int32_t ParamsSetup(HostCallRecord* in, EffectReplyRecord* out) noexcept;

}  // namespace velko
