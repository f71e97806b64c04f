// The GlobalBlock: the effect's only state that lives from one call to the next,
// 8 bytes of host memory reached by one dereference of the call record's
// globalHandle (never locked).
#pragma once

#include "host/records.h"

namespace velko {

struct GlobalBlock {
  StringTableRef stringTable;  // what RegisterStringTable gave back
};
static_assert(sizeof(GlobalBlock) == 8);

// The block of this call, or null when the host sent none (no GlobalSetup, or a
// failed one).
inline GlobalBlock* GlobalBlockOf(const HostCallRecord* in) {
  if (in == nullptr || in->globalHandle == nullptr || *in->globalHandle == nullptr) return nullptr;
  return static_cast<GlobalBlock*>(*in->globalHandle);
}

}  // namespace velko
