// The effect's localized string table as the host reads it through
// RegisterStringTable (records in host/records.h): a static descriptor and its
// entries in writable module storage that live as long as the module is loaded.
// The effect never writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/records.h"
#include "resources/strings.h"

namespace velko {

// The count includes the closing, textless entry.
inline constexpr size_t StringTableEntryCount = StrCount + 1;

extern StringTableDescriptor EffectStringTableDescriptor;
extern std::array<StringTableEntry, StringTableEntryCount> EffectStringTableEntries;

}  // namespace velko
