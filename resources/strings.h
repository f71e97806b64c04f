// The six texts of the effect's localized string table, each "key=default text".
// The host shows the default text where it has no translation for the key; the
// markup "#{cr}" (line break) and "#{rsquo}" (right single quote) is the host's
// and goes through the effect unexpanded.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velko {

inline constexpr auto LocalizedStrings = std::to_array<const char*>({
    "$$$/KO/Velko/LStr/0000=Velko, v%ld.%ld#{cr}#{cr}"
    "Copyright 2026 Kandelbrook. All rights reserved."
    "#{cr}#{cr}Smear the image by rotating around a given point.",
    "$$$/KO/Velko/LStr/0001=Angle",
    "$$$/KO/Velko/LStr/0002=Velko Radius",
    "$$$/KO/Velko/LStr/0003=Velko Center",
    "$$$/KO/Velko/LStr/0004=Couldn#{rsquo}t allocate buffer for gaussian velko weights.",
    "$$$/KO/Velko/LStr/0005=Couldn#{rsquo}t allocate buffer for velko anti-aliasing factors.",
});

// How many texts the table holds: the effect's string indexes run from 0 to
// StrCount - 1.
inline constexpr int32_t StrCount = static_cast<int32_t>(LocalizedStrings.size());

// The default text of a string: everything after the first "="; empty for an
// index that is none of the Str* indexes.
constexpr std::string_view LocalizedDefaultText(int32_t index) {
  if (index < 0 || index >= StrCount) return {};
  const std::string_view entry = LocalizedStrings[static_cast<size_t>(index)];
  return entry.substr(entry.find('=') + 1);
}

}  // namespace velko
