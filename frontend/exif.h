// The entries of an Exif block: a TIFF header and its directories, as a
// PNG's eXIf chunk or a JPEG's APP1 segment (after its "Exif\0\0") holds them.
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
  uint32_t at = 0;  // where its 12 bytes start in the block
};

// Every entry of the block's directories, in the order they are walked (the
// picture's own, then those it points to), the pointers to the other
// directories among them; nothing for a block that is not Exif. A directory
// that is cut short, or pointed to again, is not walked.
std::vector<ExifEntry> ExifEntries(std::span<const unsigned char> block);

// Whether an entry points to another directory (the Exif, GPS or
// interoperability one) rather than saying something of its own.
bool IsExifPointer(const ExifEntry& entry);

// Whether an entry says nothing of the picture beyond how the file holds it,
// which a writer says anew: a pointer, the interoperability directory, the
// thumbnail's (a small picture of the input, wrong once the effect has run,
// and where the file holds it), how a JPEG's samples are laid out and
// compressed (YCbCr subsampling and positioning, components configuration, compressed bits
// per pixel), the colour space tag and the pixel dimensions.
bool DescribesExifLayout(const ExifEntry& entry);

// Whether an attribute of the library's is the reading of an entry that
// DescribesExifLayout ("Exif:PixelXDimension" and the like).
bool NamesExifLayout(const std::string& attribute);

// Whether an entry is a user comment holding no character beyond its
// character code: NULs and spaces alone, or nothing.
bool ExifEntryIsBlank(std::span<const unsigned char> block, const ExifEntry& entry);

// The block with an entry's tag set to another, in the block's byte order.
void SetExifTag(std::span<unsigned char> block, const ExifEntry& entry, uint16_t tag);

// How a warning names an entry's tag: "0xC0DE", or with its directory
// where that is not the picture's own or the Exif one, "GPS 0x001F".
std::string ExifEntryName(const ExifEntry& entry);

// The Exif block of a JPEG file's first APP1 segment that holds one (before
// its scan); empty when it has none, or the file is no JPEG.
std::vector<unsigned char> JpegExifBlock(const std::string& path);

}  // namespace velko::frontend
