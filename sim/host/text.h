// The host's text operations behind FormatText and CopyText, with the
// destination's capacity made explicit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace velko::sim {

// printf-like formatting into destination, at most capacity bytes including the
// terminator; the text is cut, never overrun, and always terminated when
// capacity > 0. The host's arguments are 32-bit integers: %d and %i, %u and %x,
// %c, each also with "l" (32 bits on every platform), read one; %% prints '%'.
// Anything else, %s among them, is copied as it stands and reads no argument,
// so no argument is ever taken for a pointer. A null format writes an empty
// text. Returns the length written.
size_t FormatTextBounded(char* destination, size_t capacity, const char* format, va_list arguments);

// The arguments that format reads.
size_t ArgumentsOf(const std::string& format);
// text with every conversion after the first `arguments` that read one turned
// into plain text ("%ld" into "%%ld"): a localized text handed out as a format
// then reads no more arguments than its module's default text, which is all the
// module passes.
std::string LimitConversions(const std::string& text, size_t arguments);

// Copies source (null: empty) into destination within capacity bytes, cut and
// terminated like FormatTextBounded. Returns the length written.
size_t CopyTextBounded(char* destination, size_t capacity, const char* source);

// The host's text markup expanded for display: "#{cr}" a line break,
// "#{rsquo}" a right single quotation mark (UTF-8). Other sequences stay as
// they are.
std::string ExpandMarkup(const std::string& text);

}  // namespace velko::sim
