/*
 * Walks the TIFF directories of an Exif block, sorts their 12-byte entries into kinds, and can
 * lift such a block out of a JPEG's header. An ExifEntry carries only directory, tag and offset,
 * so a function that needs more takes the block again and reads the byte order anew from its
 * header. Entries therefore belong to the block they were listed from. Reads go through
 * ExifReader, which returns nullopt outside the block; where its result is used unchecked, an
 * earlier length check has already covered those bytes.
 */
#include "frontend/exif.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace velko::frontend {
namespace {

// The pointers from one directory to another.
constexpr uint16_t exifPointer = 0x8769, gpsPointer = 0x8825, interoperabilityPointer = 0xA005;
constexpr uint16_t userComment = 0x9286;

// Whether the block's numbers are little-endian ("II"); nullopt when it has no TIFF header.
std::optional<bool> LittleEndian(std::span<const unsigned char> block) {
  // The header is 8 bytes: byte order, magic number and the first directory's offset. ExifEntries
  // relies on this check when it reads that offset without testing the result.
  if (block.size() < 8) return std::nullopt;
  const bool little = block[0] == 'I' && block[1] == 'I';
  if (!little && (block[0] != 'M' || block[1] != 'M')) return std::nullopt;
  const unsigned first = block[2], second = block[3];
  const unsigned magic = little ? first | (second << 8) : (first << 8) | second;
  return magic == 42 ? std::optional<bool>(little) : std::nullopt;
}

// Reads unsigned numbers of up to four bytes in the block's byte order. It borrows the bytes, so
// the block must outlive it.
class ExifReader {
 public:
  ExifReader(std::span<const unsigned char> block, bool little) : block_(block), little_(little) {}

  std::optional<uint32_t> Number(uint64_t at, size_t size) const {
    // Compared by subtraction, so that a huge offset cannot wrap round and pass.
    if (at > block_.size() || size > block_.size() - at) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      // The most significant byte is taken first: in a little-endian block the bytes 34 12 are
      // read from the back, giving 0x1234.
      const unsigned char byte = block_[static_cast<size_t>(at) + (little_ ? size - 1 - i : i)];
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::span<const unsigned char> block_;
  bool little_;
};

}  // namespace

std::vector<ExifEntry> ExifEntries(std::span<const unsigned char> block) {
  std::vector<ExifEntry> entries;
  const std::optional<bool> little = LittleEndian(block);
  if (!little) return entries;
  const ExifReader reader(block, *little);
  // A queue, not recursion: directories found on the way wait their turn, so the main one's
  // entries come first in the result.
  std::vector<std::pair<ExifDirectory, uint32_t>> pending = {{ExifDirectory::Main, *reader.Number(4, 4)}};
  std::vector<uint32_t> walked;
  while (!pending.empty()) {
    const auto [directory, at] = pending.front();
    pending.erase(pending.begin());
    // Each offset is walked once, under the kind that reached it first. This ends the walk when
    // directories point to themselves or to one another.
    if (std::find(walked.begin(), walked.end(), at) != walked.end()) continue;
    walked.push_back(at);
    const std::optional<uint32_t> count = reader.Number(at, 2);
    // The last thing a directory holds is the 4-byte link after its entries, so when that lies in
    // the block, all entries do, and the reads below need no test. Three entries at offset 8 put
    // the link at 8 + 2 + 36 = 46, so the block needs 50 bytes.
    if (!count || !reader.Number(uint64_t{at} + 2 + uint64_t{*count} * 12, 4)) continue;  // cut short
    for (uint32_t i = 0; i < *count; ++i) {
      const auto entryAt = static_cast<uint32_t>(uint64_t{at} + 2 + uint64_t{i} * 12);
      const ExifEntry entry{directory, static_cast<uint16_t>(*reader.Number(entryAt, 2)), entryAt};
      entries.push_back(entry);
      if (!IsExifPointer(entry)) continue;
      const ExifDirectory to = entry.tag == exifPointer  ? ExifDirectory::Exif
                               : entry.tag == gpsPointer ? ExifDirectory::Gps
                                                         : ExifDirectory::Interoperability;
      // Bytes 8 to 11 of the entry are taken as the offset whatever type it declares; one outside
      // the block is dropped when its turn comes.
      pending.emplace_back(to, *reader.Number(entryAt + 8, 4));
    }
    const uint32_t next = *reader.Number(uint64_t{at} + 2 + uint64_t{*count} * 12, 4);
    // Only the main directory's link is followed, since it leads to the thumbnail's; links after
    // other directories are ignored.
    if (directory == ExifDirectory::Main && next != 0) pending.emplace_back(ExifDirectory::Thumbnail, next);
  }
  return entries;
}

bool IsExifPointer(const ExifEntry& entry) {
  // A pointer's tag counts only in the directory where it belongs; the same number elsewhere is an
  // ordinary entry.
  return (entry.directory == ExifDirectory::Main && (entry.tag == exifPointer || entry.tag == gpsPointer)) ||
         (entry.directory == ExifDirectory::Exif && entry.tag == interoperabilityPointer);
}

namespace {

// The entries that say how a file holds the picture, with the library's names
// of them: a writer says these anew of its own file.
struct LayoutEntry {
  ExifDirectory directory;
  uint16_t tag;
  const char* attribute;
};
// DescribesExifLayout looks here by directory and tag, NamesExifLayout by attribute, so each row
// keeps the two answers in step.
constexpr LayoutEntry layoutEntries[] = {
    {ExifDirectory::Main, 0x0212, "Exif:YCbCrSubsampling"},
    {ExifDirectory::Main, 0x0213, "Exif:YCbCrPositioning"},
    {ExifDirectory::Exif, 0x9101, "Exif:ComponentsConfiguration"},
    {ExifDirectory::Exif, 0x9102, "Exif:CompressedBitsPerPixel"},
    {ExifDirectory::Exif, 0xA001, "Exif:ColorSpace"},
    {ExifDirectory::Exif, 0xA002, "Exif:PixelXDimension"},
    {ExifDirectory::Exif, 0xA003, "Exif:PixelYDimension"},
};

}  // namespace

bool DescribesExifLayout(const ExifEntry& entry) {
  if (IsExifPointer(entry) || entry.directory == ExifDirectory::Interoperability ||
      entry.directory == ExifDirectory::Thumbnail) {
    return true;
  }
  return std::any_of(std::begin(layoutEntries), std::end(layoutEntries), [&](const LayoutEntry& layout) {
    return layout.directory == entry.directory && layout.tag == entry.tag;
  });
}

bool NamesExifLayout(const std::string& attribute) {
  return std::any_of(std::begin(layoutEntries), std::end(layoutEntries),
                     [&](const LayoutEntry& layout) { return attribute == layout.attribute; });
}

bool ExifEntryIsBlank(std::span<const unsigned char> block, const ExifEntry& entry) {
  const std::optional<bool> little = LittleEndian(block);
  if (!little || entry.directory != ExifDirectory::Exif || entry.tag != userComment) return false;
  const ExifReader reader(block, *little);
  const std::optional<uint32_t> type = reader.Number(uint64_t{entry.at} + 2, 2);
  const std::optional<uint32_t> count = reader.Number(uint64_t{entry.at} + 4, 4);
  // Types 7 (undefined) and 2 (ASCII) have one-byte elements, so the count below is also the
  // length in bytes.
  if (!type || !count || (*type != 7 && *type != 2)) return false;
  // Four bytes or fewer stand in the entry itself, more where it points.
  const std::optional<uint32_t> at =
      *count <= 4 ? std::optional<uint32_t>(entry.at + 8) : reader.Number(entry.at + 8, 4);
  if (!at || *at > block.size() || *count > block.size() - *at) return false;
  // After its eight bytes naming the character code, NULs and spaces alone.
  const auto text = block.subspan(*at, *count).subspan(std::min<size_t>(8, *count));
  // A comment of eight bytes or fewer leaves no text, and all_of is true of an empty range, so it
  // counts as blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char byte) { return byte == 0 || byte == ' '; });
}

// Overwrites the two tag bytes in place. The entry passed in keeps its old tag, and the directory
// is not sorted again.
void SetExifTag(std::span<unsigned char> block, const ExifEntry& entry, uint16_t tag) {
  const std::optional<bool> little = LittleEndian(block);
  if (!little || entry.at > block.size() || block.size() - entry.at < 2) return;
  // The high byte stands second in a little-endian block: 0xC0DE is written as DE C0 there and as
  // C0 DE in a big-endian one.
  block[entry.at + (*little ? 1 : 0)] = static_cast<unsigned char>(tag >> 8);
  block[entry.at + (*little ? 0 : 1)] = static_cast<unsigned char>(tag & 0xFF);
}

std::string ExifEntryName(const ExifEntry& entry) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "0x%04X", static_cast<unsigned>(entry.tag));
  switch (entry.directory) {
    case ExifDirectory::Gps:
      return "GPS " + std::string(tag);
    case ExifDirectory::Interoperability:
      return "interoperability " + std::string(tag);
    case ExifDirectory::Thumbnail:
      return "thumbnail " + std::string(tag);
    default:
      return tag;
  }
}

std::vector<unsigned char> JpegExifBlock(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // At the end of the file get() gives -1, which equals no byte value, so the comparisons below
  // fail there without a separate test.
  auto byte = [&]() -> int { return file.get(); };
  if (byte() != 0xFF || byte() != 0xD8) return {};
  for (;;) {
    int marker = byte();
    if (marker != 0xFF) return {};
    while (marker == 0xFF) marker = byte();  // fill bytes
    // The scan, the end, or a marker of no length: no Exif before the pixels.
    if (marker < 0 || marker == 0xDA || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD8)) return {};
    const int high = byte(), low = byte();
    // Once high has met the end of the file, low does too, so testing low covers both.
    if (low < 0) return {};
    const int length = (high << 8) | low;
    // The length counts its own two bytes, so 2 means an empty segment; anything less would make
    // the size below negative.
    if (length < 2) return {};
    std::vector<unsigned char> segment(static_cast<size_t>(length - 2));
    if (!file.read(reinterpret_cast<char*>(segment.data()), static_cast<std::streamsize>(segment.size()))) return {};
    static constexpr unsigned char exifName[] = {'E', 'x', 'i', 'f', 0, 0};
    // APP1 segments also carry other data, such as XMP; those are read past and the search goes
    // on.
    if (marker == 0xE1 && segment.size() >= sizeof exifName &&
        std::equal(std::begin(exifName), std::end(exifName), segment.begin())) {
      // Offsets in the block count from the TIFF header, so the name ahead of it has to go.
      segment.erase(segment.begin(), segment.begin() + sizeof exifName);
      return segment;
    }
  }
}

}  // namespace velko::frontend
