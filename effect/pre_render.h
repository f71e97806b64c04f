// PreRender (command 23): the effect asks the host for its input layer with the
// host's own request and reports the input's rectangles as its own.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// Returns CheckoutLayer's result unchanged; the PreRenderOutput is written also
// when CheckoutLayer fails (then with what it left in a zeroed result).
int32_t PreRender(HostCallRecord* in, PreRenderExtra* extra) noexcept;

}  // namespace velko
