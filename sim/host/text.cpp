/*
 * Formats and copies text into caller-supplied buffers, cutting what does not fit, and adjusts
 * format strings before they are used. FormatTextBounded, LimitConversions and ArgumentsOf share
 * ReadConversion, so counting, limiting and printing agree on what reads an argument. A conversion
 * added there also needs a branch in FormatTextBounded.
 */
#include "sim/host/text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace velko::sim {
namespace {

// Appends within capacity, keeping room for the terminator.
struct BoundedWriter {
  char* destination;
  size_t capacity;
  size_t length = 0;

  void Put(char c) {
    // Written as length + 1 < capacity because capacity - 1 would wrap around at a capacity of 0.
    // A capacity of 4 takes three characters and the terminator.
    if (length + 1 < capacity) destination[length++] = c;
  }
  void Put(const char* text) {
    for (; *text != '\0' && length + 1 < capacity; ++text) destination[length++] = *text;
  }
  // Returns the length stored, not the length the full text would have had, as snprintf would.
  size_t Finish() {
    if (capacity > 0) destination[length] = '\0';
    return length;
  }
};

// One conversion as FormatText reads it: "%d", "%i", "%u", "%x", "%c", each
// also with "l", take a 32-bit integer; "%%" takes none. length 0: no conversion
// starts here.
struct Conversion {
  char kind = 0;
  size_t length = 0;
  bool takesArgument = false;
};

// Reads a character only after the one before it proved not to be the terminator, so a trailing
// "%" or "%l" is fine. Flags, widths and "%s" are not known, and their "%" counts as plain text.
Conversion ReadConversion(const char* at) {
  if (at[0] != '%') return {};
  const bool isLong = at[1] == 'l';
  const char kind = isLong ? at[2] : at[1];
  const size_t length = isLong ? 3 : 2;
  switch (kind) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
      return {kind, length, true};
    case 'c':
      // "%lc" and "%l%" start no conversion. In "%l%d" the "%l" is therefore plain text and "%d"
      // is still read.
      return isLong ? Conversion{} : Conversion{kind, length, true};
    case '%':
      return isLong ? Conversion{} : Conversion{kind, length, false};
    default:
      return {};
  }
}

}  // namespace

size_t FormatTextBounded(char* destination, size_t capacity, const char* format, va_list arguments) {
  if (destination == nullptr) return 0;
  BoundedWriter out{destination, capacity};
  if (format == nullptr) return out.Finish();
  // The longest result is "-2147483648", 11 characters and a terminator.
  char number[16];
  for (const char* p = format; *p != '\0';) {
    const Conversion conversion = ReadConversion(p);
    if (conversion.length == 0) {
      out.Put(*p++);  // plain text, or a '%' that starts no conversion
      continue;
    }
    // Conversions go on reading their arguments after the buffer is full; just the output is
    // dropped.
    p += conversion.length;
    if (conversion.kind == 'd' || conversion.kind == 'i') {
      // "%ld" is 32 bits on every platform the host runs on, so it is read as int32_t too.
      std::snprintf(number, sizeof number, "%d", static_cast<int>(va_arg(arguments, int32_t)));
      out.Put(number);
    } else if (conversion.kind == 'u' || conversion.kind == 'x') {
      std::snprintf(number, sizeof number, conversion.kind == 'u' ? "%u" : "%x",
                    static_cast<unsigned>(va_arg(arguments, uint32_t)));
      out.Put(number);
    } else if (conversion.kind == 'c') {
      out.Put(static_cast<char>(va_arg(arguments, int32_t)));
    } else {
      out.Put('%');
    }
  }
  return out.Finish();
}

std::string LimitConversions(const std::string& text, size_t arguments) {
  std::string limited;
  size_t taken = 0;
  for (size_t at = 0; at < text.size();) {
    const Conversion conversion = ReadConversion(text.c_str() + at);
    if (conversion.length == 0) {
      limited += text[at++];
      continue;
    }
    // The count rises only for conversions that take an argument, so "%%" passes through free.
    // With one argument allowed, "%d %x" becomes "%d %%x", which prints the second as the text
    // "%x".
    if (conversion.takesArgument && taken++ >= arguments) limited += '%';  // "%%": printed, not read
    limited.append(text, at, conversion.length);
    at += conversion.length;
  }
  return limited;
}

size_t ArgumentsOf(const std::string& format) {
  size_t count = 0;
  for (size_t at = 0; at < format.size();) {
    const Conversion conversion = ReadConversion(format.c_str() + at);
    if (conversion.takesArgument) ++count;
    // Skipping a whole conversion keeps the second "%" of "%%" from starting another: "%d of %ld,
    // 5%%" counts 2. Plain text advances by 1.
    at += conversion.length != 0 ? conversion.length : 1;
  }
  return count;
}

size_t CopyTextBounded(char* destination, size_t capacity, const char* source) {
  if (destination == nullptr) return 0;
  BoundedWriter out{destination, capacity};
  // A null source gives an empty, terminated string.
  if (source != nullptr) out.Put(source);
  return out.Finish();
}

std::string ExpandMarkup(const std::string& text) {
  static constexpr std::pair<std::string_view, std::string_view> marks[] = {{"#{cr}", "\n"}, {"#{rsquo}", "\u2019"}};
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    bool expanded = false;
    for (const auto& [mark, meaning] : marks) {
      // Near the end compare sees a shorter piece, which does not match, so an unfinished mark is
      // copied as it stands. Replacements are not scanned again.
      if (text.compare(i, mark.size(), mark) == 0) {
        shown += meaning;
        i += mark.size();
        expanded = true;
        break;
      }
    }
    if (!expanded) shown += text[i++];
  }
  return shown;
}

}  // namespace velko::sim
