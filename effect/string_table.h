// The effect's localized string table as the host reads it through
// RegisterStringTable: a static descriptor and its entries in writable module
// storage that live as long as the module is loaded. The effect never writes
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "resources/strings.h"

namespace velko {

struct StringTableEntry {
  const char* text;  // "key=default text"; null in the closing entry
  uint64_t word1;
  uint64_t word2;
  uint64_t word3;
};
static_assert(sizeof(StringTableEntry) == 32);
static_assert(offsetof(StringTableEntry, text) == 0);
static_assert(offsetof(StringTableEntry, word1) == 8);

// The count includes the closing, textless entry.
inline constexpr size_t StringTableEntryCount = StrCount + 1;

struct StringTableDescriptor {
  const char* tableName;  // "FX"
  uint64_t entryCount;
  StringTableEntry* entries;
  uint64_t reserved;  // zero
};
static_assert(sizeof(StringTableDescriptor) == 32);
static_assert(offsetof(StringTableDescriptor, tableName) == 0);
static_assert(offsetof(StringTableDescriptor, entryCount) == 8);
static_assert(offsetof(StringTableDescriptor, entries) == 16);
static_assert(offsetof(StringTableDescriptor, reserved) == 24);

extern StringTableDescriptor EffectStringTableDescriptor;
extern std::array<StringTableEntry, StringTableEntryCount> EffectStringTableEntries;

}  // namespace velko
