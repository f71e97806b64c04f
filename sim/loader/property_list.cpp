/*
 * Decodes the property list strictly and offers small helpers for its codes and texts.
 * ParsePropertyList hands the bytes to WalkPropertyList, which steps from property to property by
 * their stated lengths and stops at the first fault. What it had gathered by then is dropped, so
 * callers get either the complete list or an error.
 */
#include "sim/loader/property_list.h"

#include <cstring>

#include "sim/loader/file_bytes.h"

namespace velko::sim {
namespace {

constexpr size_t HeaderBytes = 10;
constexpr size_t PropertyHeaderBytes = 16;
// Far more than any module carries; stops a corrupt count from walking on.
constexpr uint32_t MaxProperties = 4096;

// Turns 0x6b696e64 into 0x646e696b. Applying it twice gives the original back, so it serves both
// reading and storing.
uint32_t ByteSwap(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

std::string At(size_t offset) { return " at byte " + std::to_string(offset); }

PropertyListResult WalkPropertyList(std::span<const std::byte> bytes);

}  // namespace

uint32_t StoredFourCharCode(FourCharCode code) { return ByteSwap(code); }

// The first character is the lowest byte of the code, so 0x646e696b reads "kind".
std::string FourCharCodeText(FourCharCode code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>((code >> (8 * i)) & 0xffu);
    text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return text;
}

PropertyListResult ParsePropertyList(std::span<const std::byte> bytes) {
  PropertyListResult result = WalkPropertyList(bytes);
  if (!result.error.empty()) result.properties.clear();  // a damaged list yields nothing
  return result;
}

namespace {

// Keeps offset at or below bytes.size() throughout, so the unsigned subtractions in the loop
// cannot wrap. A count of 0 is valid when the header is all there is.
PropertyListResult WalkPropertyList(std::span<const std::byte> bytes) {
  PropertyListResult result;
  if (bytes.size() < HeaderBytes) {
    result.error = "list of " + std::to_string(bytes.size()) + " bytes is shorter than its 10-byte header";
    return result;
  }
  if (LittleU16(bytes, 0) != 1 || LittleU32(bytes, 2) != 0) {
    result.error = "header does not start with the words 1 and 0";
    return result;
  }
  const uint32_t count = LittleU32(bytes, 6);
  if (count > MaxProperties) {
    result.error = "header claims " + std::to_string(count) + " properties";
    return result;
  }
  size_t offset = HeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string which = "property " + std::to_string(i + 1);
    if (bytes.size() - offset < PropertyHeaderBytes) {
      result.error = which + " is cut off" + At(offset);
      return result;
    }
    Property property;
    property.vendor = ByteSwap(LittleU32(bytes, offset));
    property.key = ByteSwap(LittleU32(bytes, offset + 4));
    property.id = LittleU32(bytes, offset + 8);
    const uint32_t length = LittleU32(bytes, offset + 12);
    // Rounds up to a multiple of four: 5 becomes 8, while 8 and 0 stay as they are.
    const size_t padded = (static_cast<size_t>(length) + 3) / 4 * 4;
    const size_t dataAt = offset + PropertyHeaderBytes;
    if (bytes.size() - dataAt < padded) {
      result.error = which + " (" + FourCharCodeText(property.key) + ") claims " + std::to_string(length) +
                     " bytes of data, more than the list holds" + At(offset);
      return result;
    }
    // Only the bytes between the data's end and the rounded end are tested, at most three.
    for (size_t p = dataAt + length; p < dataAt + padded; ++p) {
      if (bytes[p] != std::byte{0}) {
        result.error = which + " (" + FourCharCodeText(property.key) + ") has non-zero padding" + At(p);
        return result;
      }
    }
    property.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataAt),
                         bytes.begin() + static_cast<std::ptrdiff_t>(dataAt + length));
    result.properties.push_back(std::move(property));
    offset = dataAt + padded;
  }
  // Bytes left over after the last property mean that the count or a length is wrong, so they are
  // an error and not ignored.
  if (offset != bytes.size()) {
    result.error = "the " + std::to_string(count) + " properties end at byte " + std::to_string(offset) + " of " +
                   std::to_string(bytes.size());
  }
  return result;
}

}  // namespace

// Data of 8 bytes starting with 5 gives the next five characters, and the last two bytes are not
// looked at. A length of 0 succeeds with an empty text; on failure text is left unchanged.
bool ReadPascalText(const Property& property, std::string& text) {
  if (property.data.empty()) return false;
  const auto length = static_cast<size_t>(property.data[0]);
  if (length + 1 > property.data.size()) return false;
  text.assign(reinterpret_cast<const char*>(property.data.data() + 1), length);
  return true;
}

// Compares the key alone, not the vendor. The pointer leads into list and is valid only while that
// vector lives and is not changed.
const Property* FindProperty(const std::vector<Property>& list, FourCharCode key) {
  for (const Property& property : list) {
    if (property.key == key) return &property;
  }
  return nullptr;
}

}  // namespace velko::sim
