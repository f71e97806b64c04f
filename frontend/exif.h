// The entries of an Exif block: a TIFF header and its directories, as a
// PNG's eXIf chunk (or a JPEG's APP1 segment, after its "Exif\0\0") holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velko::frontend {

// The directory an entry stands in: the picture's own (IFD0), the Exif, GPS
// and interoperability ones it points to, or the thumbnail's (IFD1).
enum class ExifDirectory { Main, Exif, Gps, Interoperability, Thumbnail };

struct ExifEntry {
  ExifDirectory directory = ExifDirectory::Main;
  uint16_t tag = 0;
};

// Every entry of the block's directories, in the order they stand, the
// pointers to the other directories among them; nothing for a block that is
// not Exif. A directory that is cut short, or pointed to twice, is not walked.
std::vector<ExifEntry> ExifEntries(std::span<const unsigned char> block);

// How a warning names a tag: "0xC0DE".
std::string ExifTagName(uint16_t tag);

}  // namespace velko::frontend
