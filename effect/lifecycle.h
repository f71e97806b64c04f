// The commands that begin and end the effect's life, and About. Each returns
// ErrNone or the first error met.
#pragma once

#include <cstdint>

#include "host/records.h"

namespace velko {

// Writes the About text into out->message, without FlagShowMessage.
// ErrBadHostCall, writing nothing, when the host sent no GlobalBlock.
int32_t About(HostCallRecord* in, EffectReplyRecord* out) noexcept;

// Registers the string table and publishes the GlobalBlock in both records'
// globalHandle, with the version word and the capability flags. On failure the
// user sees "Velko could not be initialized." and no block is left behind;
// whatever string-table reference remains is handed back to ReleaseStringTable.
int32_t GlobalSetup(HostCallRecord* in, EffectReplyRecord* out) noexcept;

// Releases the string table, frees the GlobalBlock and nulls both records'
// globalHandle. Always ErrNone; with no GlobalBlock it releases nothing and only
// nulls the two handles.
int32_t GlobalSetdown(HostCallRecord* in, EffectReplyRecord* out) noexcept;

}  // namespace velko
