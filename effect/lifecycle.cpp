#include "effect/lifecycle.h"

#include "effect/global_block.h"
#include "effect/string_index.h"
#include "effect/string_table.h"
#include "host/codes.h"

namespace velko {
namespace {

constexpr int32_t AboutVersionMajor = 2;
constexpr int32_t AboutVersionMinor = 4;
constexpr char SetupFailedMessage[] = "Velko could not be initialized.";

// Releases the string table, then frees the block, and nulls both records'
// globalHandle. The block's reference is cleared through the reply's handle,
// which holds the call record's at GlobalSetdown; a reply without one is not
// written through.
void ReleaseGlobalBlock(HostCallRecord* in, EffectReplyRecord* out, const GlobalBlock& block) {
  StringTableRef stringTable = block.stringTable;
  in->ReleaseStringTable(&stringTable);
  if (out->globalHandle != nullptr && *out->globalHandle != nullptr) {
    static_cast<GlobalBlock*>(*out->globalHandle)->stringTable = nullptr;
  }
  in->utilities->DisposeHandle(in->globalHandle);
  out->globalHandle = nullptr;
  in->globalHandle = nullptr;
}

}  // namespace

int32_t About(HostCallRecord* in, EffectReplyRecord* out) noexcept {
  const GlobalBlock* block = GlobalBlockOf(in);
  if (block == nullptr) return ErrBadHostCall;
  const char* format = in->GetString(block->stringTable, StrAbout, 0, 0);
  // A host without the text gets an empty message rather than a null format.
  if (format == nullptr) {
    in->utilities->CopyText(out->message, "");
  } else {
    in->utilities->FormatText(out->message, format, AboutVersionMajor, AboutVersionMinor);
  }
  return ErrNone;
}

int32_t GlobalSetup(HostCallRecord* in, EffectReplyRecord* out) noexcept {
  // A host that sets up again without GlobalSetdown gets a fresh block; the
  // old one and its string table go back first instead of leaking.
  if (const GlobalBlock* previous = GlobalBlockOf(in); previous != nullptr) {
    out->globalHandle = in->globalHandle;
    ReleaseGlobalBlock(in, out, *previous);
  }
  StringTableRef stringTable = &EffectStringTableDescriptor;
  int32_t error = in->RegisterStringTable(&stringTable, StringTableId);
  HostHandle handle = nullptr;
  if (error == ErrNone) {
    handle = in->utilities->NewHandle(sizeof(GlobalBlock));
    if (handle == nullptr) error = ErrOutOfMemory;
  }
  if (error != ErrNone) {
    // Also after a failed registration: whatever reference the host left in the
    // variable is handed back; a host with nothing to take back nulls it.
    if (stringTable != nullptr) in->ReleaseStringTable(&stringTable);
    out->flags |= FlagShowMessage;
    in->utilities->CopyText(out->message, SetupFailedMessage);
    return error;
  }
  static_cast<GlobalBlock*>(*handle)->stringTable = stringTable;
  out->globalHandle = handle;
  in->globalHandle = handle;
  out->flags |= EffectGlobalFlags;
  out->flags2 |= EffectGlobalFlags2;
  out->version = EffectVersionWord;
  return ErrNone;
}

int32_t GlobalSetdown(HostCallRecord* in, EffectReplyRecord* out) noexcept {
  const GlobalBlock* block = GlobalBlockOf(in);
  if (block == nullptr) {
    // Nothing to release; later commands still find no block.
    out->globalHandle = nullptr;
    in->globalHandle = nullptr;
    return ErrNone;
  }
  ReleaseGlobalBlock(in, out, *block);
  return ErrNone;
}

}  // namespace velko
