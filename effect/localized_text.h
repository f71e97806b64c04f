// Copying a localized string of the effect's table into a fixed-size text field
// of a host record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/records.h"

namespace velko {

// Writes `text` into `destination` through the host's CopyText. CopyText takes
// no length, so the text is first cut to the field's capacity (terminator
// included) in a buffer of that size; a null text becomes an empty one. Bytes of
// the field behind the new terminator stay as they were.
template <size_t Capacity>
void CopyTextBounded(const HostCallRecord* in, const char* text, char (&destination)[Capacity]) noexcept {
  static_assert(Capacity > 0);
  char bounded[Capacity] = {};
  if (text != nullptr) {
    for (size_t i = 0; i + 1 < Capacity && text[i] != '\0'; ++i) bounded[i] = text[i];
  }
  in->utilities->CopyText(destination, bounded);
}

// Asks GetString for `index` and writes the text into `destination`, bounded.
template <size_t Capacity>
void CopyLocalizedText(const HostCallRecord* in, StringTableRef table, int32_t index,
                       char (&destination)[Capacity]) noexcept {
  CopyTextBounded(in, in->GetString(table, index, 0, 0), destination);
}

}  // namespace velko
