/*
 * Formats and copies text into a buffer the caller owns, within a stated capacity. Both functions
 * wrap the buffer in a small writer, feed it characters and end with Finish, which terminates the
 * text and gives its length. What does not fit is dropped silently, so the returned length is that
 * of the cut text.
 */
#include "sim/text.h"

#include <cstdint>
#include <cstdio>

namespace velko::sim {
namespace {

// Appends within capacity, keeping room for the terminator.
struct BoundedWriter {
  char* destination;
  size_t capacity;
  size_t length = 0;

  void Put(char c) {
    // The sum stands on the left because capacity - 1 would wrap to a huge number at capacity 0.
    // With capacity 4, three characters fit.
    if (length + 1 < capacity) destination[length++] = c;
  }
  void Put(const char* text) {
    for (; *text != '\0' && length + 1 < capacity; ++text) destination[length++] = *text;
  }
  size_t Finish() {
    if (capacity > 0) destination[length] = '\0';
    return length;
  }
};

}  // namespace

size_t FormatTextBounded(char* destination, size_t capacity, const char* format, va_list arguments) {
  if (destination == nullptr) return 0;
  BoundedWriter out{destination, capacity};
  if (format == nullptr) return out.Finish();
  // The longest number is "-2147483648", 11 characters and the terminator.
  char number[16];
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    const bool isLong = p[1] == 'l';
    // p[2] is read only after an 'l', so a format ending in "%" or "%l" is not read past its
    // terminator.
    const char conversion = isLong ? p[2] : p[1];
    if (conversion == 'd' || conversion == 'i') {
      // "%ld" is 32 bits on every platform the host runs on, so it is read as int32_t too.
      std::snprintf(number, sizeof number, "%d", static_cast<int>(va_arg(arguments, int32_t)));
      out.Put(number);
    } else if (conversion == 'u' || conversion == 'x') {
      std::snprintf(number, sizeof number, conversion == 'u' ? "%u" : "%x",
                    static_cast<unsigned>(va_arg(arguments, uint32_t)));
      out.Put(number);
    } else if (!isLong && conversion == 'c') {
      out.Put(static_cast<char>(va_arg(arguments, int)));
    } else if (!isLong && conversion == 's') {
      const char* text = va_arg(arguments, const char*);
      out.Put(text != nullptr ? text : "(null)");
    } else if (!isLong && conversion == '%') {
      out.Put('%');
    } else {
      out.Put('%');  // unknown: the characters after it follow as plain text
      continue;
    }
    p += isLong ? 2 : 1;
  }
  return out.Finish();
}

size_t CopyTextBounded(char* destination, size_t capacity, const char* source) {
  if (destination == nullptr) return 0;
  BoundedWriter out{destination, capacity};
  if (source != nullptr) out.Put(source);
  return out.Finish();
}

}  // namespace velko::sim
