// The property resource by which the host finds the module: type "ZOKL",
// identifier 16000, 358 bytes. The host reads it from the module file without
// running module code; nothing in the effect reads it.
//
// Layout: a 10-byte header (u16 1, u32 0, u32 property count), then each
// property as vendor code, key, id 0, data length (four 32-bit words) and the
// data, followed by zero bytes up to a multiple of four that the length does not
// count. Numbers are little-endian. Four-character codes are numbers whose most
// significant byte is the first character, so their bytes stand reversed:
// "kind" is stored as d, n, i, k.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/codes.h"
#include "host/records.h"

namespace velko {

enum class PropertyData : uint8_t {
  Code,            // a four-character code, stored reversed like a key
  CountedText,     // length byte, characters, zero bytes to a multiple of four, all counted
  TerminatedText,  // characters and one zero byte, no length byte
  Word32,
  Word16,
};

struct Property {
  std::string_view key;  // four characters
  PropertyData data;
  std::string_view text;  // Code, CountedText, TerminatedText
  uint32_t number;        // Word32, Word16
};

inline constexpr std::string_view PropertyVendor = "ZVND";
inline constexpr uint16_t PropertyResourceFormat = 1;
inline constexpr size_t PropertyResourceHeaderSize = 10;
inline constexpr size_t PropertyHeaderSize = 16;
inline constexpr int32_t PropertyResourceId = 16000;
inline constexpr std::string_view PropertyResourceType = "ZOKL";

// The version word and the two flag words are the ones GlobalSetup reports.
inline constexpr std::array<Property, 12> PropertyTable = {{
    {"kind", PropertyData::Code, "eFKT", 0},  // the module is an effect
    {"name", PropertyData::CountedText, "$$$/Kandelbrook/KOEffect/Name/Velko=Velko", 0},
    {"catg", PropertyData::CountedText, "$$$/Kandelbrook/KOEffect/Category/Distort=Distort", 0},
    {"8664", PropertyData::TerminatedText, EffectMainName, 0},  // entry point of x86-64 code
    {"ePVR", PropertyData::Word32, {}, 2},
    {"eSVR", PropertyData::Word32, {}, 13},
    {"eVER", PropertyData::Word32, {}, EffectVersionWord},
    {"eINF", PropertyData::Word16, {}, 0},
    {"eGLO", PropertyData::Word32, {}, EffectGlobalFlags},
    {"eGL2", PropertyData::Word32, {}, EffectGlobalFlags2},
    {"eMNA", PropertyData::CountedText, "MOKA Velko", 0},  // match name
    {"koFL", PropertyData::Word32, {}, 0},
}};

constexpr size_t PaddedToFour(size_t length) { return (length + 3) / 4 * 4; }

// The length that the property's header states.
constexpr size_t PropertyDataLength(const Property& property) {
  switch (property.data) {
    case PropertyData::Code:
    case PropertyData::Word32:
      return 4;
    case PropertyData::Word16:
      return 2;
    case PropertyData::CountedText:
      return PaddedToFour(1 + property.text.size());
    case PropertyData::TerminatedText:
      return property.text.size() + 1;
  }
  return 0;
}

constexpr size_t PropertySize(const Property& property) {
  return PropertyHeaderSize + PaddedToFour(PropertyDataLength(property));
}

// Offset of property `index` from the start of the resource; index ==
// PropertyTable.size() gives the resource's size.
constexpr size_t PropertyOffset(size_t index) {
  size_t offset = PropertyResourceHeaderSize;
  for (size_t i = 0; i < index && i < PropertyTable.size(); ++i) offset += PropertySize(PropertyTable[i]);
  return offset;
}

inline constexpr size_t PropertyResourceSize = PropertyOffset(PropertyTable.size());
static_assert(PropertyResourceSize == 358);
static_assert(PropertyOffset(0) == 10 && PropertyOffset(1) == 30 && PropertyOffset(2) == 90 &&
              PropertyOffset(3) == 158 && PropertyOffset(4) == 190 && PropertyOffset(5) == 210 &&
              PropertyOffset(6) == 230 && PropertyOffset(7) == 250 && PropertyOffset(8) == 270 &&
              PropertyOffset(9) == 290 && PropertyOffset(10) == 310 && PropertyOffset(11) == 338);

using PropertyResourceBytes = std::array<uint8_t, PropertyResourceSize>;

namespace property_resource_detail {

consteval size_t PutLittleEndian(PropertyResourceBytes& bytes, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return at + width;
}

// Reversed: the last character at the lowest address.
consteval size_t PutCode(PropertyResourceBytes& bytes, size_t at, std::string_view code) {
  if (code.size() != 4) throw "a four-character code needs four characters";
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(code[3 - i]);
  return at + 4;
}

consteval size_t PutText(PropertyResourceBytes& bytes, size_t at, std::string_view text) {
  for (char c : text) bytes[at++] = static_cast<uint8_t>(c);
  return at;
}

consteval size_t PutData(PropertyResourceBytes& bytes, size_t at, const Property& property) {
  switch (property.data) {
    case PropertyData::Code:
      return PutCode(bytes, at, property.text);
    case PropertyData::Word32:
      return PutLittleEndian(bytes, at, property.number, 4);
    case PropertyData::Word16:
      if (property.number > 0xffff) throw "a 16-bit word above 0xffff";
      return PutLittleEndian(bytes, at, property.number, 2);
    case PropertyData::CountedText:
      if (property.text.size() > 0xff) throw "a counted text longer than 255 characters";
      at = PutLittleEndian(bytes, at, static_cast<uint32_t>(property.text.size()), 1);
      return PutText(bytes, at, property.text);
    case PropertyData::TerminatedText:
      return PutText(bytes, at, property.text) + 1;
  }
  return at;
}

// Padding bytes are the array's own zeros.
consteval PropertyResourceBytes BuildPropertyResource() {
  PropertyResourceBytes bytes{};
  size_t at = PutLittleEndian(bytes, 0, PropertyResourceFormat, 2);
  at = PutLittleEndian(bytes, at, 0, 4);
  at = PutLittleEndian(bytes, at, static_cast<uint32_t>(PropertyTable.size()), 4);
  for (size_t i = 0; i < PropertyTable.size(); ++i) {
    const Property& property = PropertyTable[i];
    at = PutCode(bytes, at, PropertyVendor);
    at = PutCode(bytes, at, property.key);
    at = PutLittleEndian(bytes, at, 0, 4);  // id
    at = PutLittleEndian(bytes, at, static_cast<uint32_t>(PropertyDataLength(property)), 4);
    PutData(bytes, at, property);
    at = PropertyOffset(i + 1);
  }
  return bytes;
}

}  // namespace property_resource_detail

// The resource exactly as the module carries it.
inline constexpr PropertyResourceBytes PropertyResource = property_resource_detail::BuildPropertyResource();

}  // namespace velko
