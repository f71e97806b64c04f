#include "effect/string_table.h"

#include "effect/string_index.h"
#include "resources/strings.h"

namespace velko {
namespace {

constexpr uint64_t AllBitsSet = ~uint64_t{0};
constexpr char StringTableName[] = "FX";

}  // namespace

// What the host does with the closing entry's two all-ones words is its own
// affair; a host that reads all entries meets its null text.
constinit std::array<StringTableEntry, StringTableEntryCount> EffectStringTableEntries = {{
    {LocalizedStrings[StrAbout], 0, 0, 0},
    {LocalizedStrings[StrAngle], 0, 0, 0},
    {LocalizedStrings[StrRadius], 0, 0, 0},
    {LocalizedStrings[StrCenter], 0, 0, 0},
    {LocalizedStrings[StrErrWeights], 0, 0, 0},
    {LocalizedStrings[StrErrAntiAlias], 0, 0, 0},
    {nullptr, AllBitsSet, AllBitsSet, 0},
}};
static_assert(StrCount == 6 && StrErrAntiAlias == StrCount - 1, "one entry above per text, one index per entry");

constinit StringTableDescriptor EffectStringTableDescriptor = {StringTableName, StringTableEntryCount,
                                                               EffectStringTableEntries.data(), 0};

}  // namespace velko
