// The host's text operations behind FormatText and CopyText, with the
// destination's capacity made explicit.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace velko::sim {

// printf-like formatting into destination, at most capacity bytes including the
// terminator; the text is cut, never overrun, and always terminated when
// capacity > 0. Conversions: %d and %i (int), %ld and %li (a 32-bit integer on
// every platform, read as int32_t), %u, %lu and %x (32-bit unsigned), %c, %s
// (null prints "(null)") and %%. Any other conversion is copied as it stands and
// takes no argument. A null format writes an empty text. Returns the length
// written.
size_t FormatTextBounded(char* destination, size_t capacity, const char* format, va_list arguments);

// Copies source (null: empty) into destination within capacity bytes, cut and
// terminated like FormatTextBounded. Returns the length written.
size_t CopyTextBounded(char* destination, size_t capacity, const char* source);

}  // namespace velko::sim
