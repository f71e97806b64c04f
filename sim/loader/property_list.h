// The module's property list: a 10-byte header (u16 1, u32 0, u32 count) and
// count properties, each vendor, key, id, length, data and zero padding up to a
// multiple of four. Four-character codes are stored as little-endian numbers
// whose most significant byte is the first character, i.e. byte-reversed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/types.h"

namespace velko::sim {

struct Property {
  FourCharCode vendor = 0;  // as MakeFourCharCode gives it, e.g. MakeFourCharCode("ZVND")
  FourCharCode key = 0;
  uint32_t id = 0;
  std::vector<std::byte> data;  // exactly length bytes, padding excluded
};

struct PropertyListResult {
  std::vector<Property> properties;
  std::string error;  // empty on success; otherwise what is wrong and at which byte
};

// Walks the whole list; the list must end exactly at the end of bytes.
PropertyListResult ParsePropertyList(std::span<const std::byte> bytes);

// The code as stored in the resource: "kind" becomes the bytes d, n, i, k.
uint32_t StoredFourCharCode(FourCharCode code);
// "kind" for MakeFourCharCode("kind"); non-printable bytes shown as '?'.
std::string FourCharCodeText(FourCharCode code);

// A property's data as a length-prefixed text (one length byte, characters,
// zero padding); error when the length byte runs past the data.
bool ReadPascalText(const Property& property, std::string& text);

// The first property with this key, or null.
const Property* FindProperty(const std::vector<Property>& list, FourCharCode key);

}  // namespace velko::sim
