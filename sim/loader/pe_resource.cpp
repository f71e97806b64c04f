/*
 * Finds one resource in a PE file by following offsets through its headers, and judges whether
 * those headers describe an x86-64 DLL. Both entry points start from ReadHeaders, which gathers
 * the section table and the address of the resource directory. ReadPeResource turns that address
 * into a file offset with FileRunAt, then descends with ResourceTree from type to identifier to
 * language. The data entry reached there holds an address again, so FileRunAt is needed a second
 * time. Failures travel as error texts, which must be looked at before the other fields are used.
 */
#include "sim/loader/pe_resource.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velko::sim {
namespace {

constexpr uint64_t DosHeaderBytes = 64;
constexpr uint64_t CoffHeaderBytes = 24;  // "PE\0\0" and the file header
constexpr uint64_t SectionHeaderBytes = 40;
constexpr uint16_t Pe32PlusMagic = 0x20b;
constexpr uint16_t Pe32Magic = 0x10b;
constexpr uint16_t MachineX8664 = 0x8664;
constexpr uint16_t DllCharacteristic = 0x2000;
constexpr uint32_t ResourceDirectoryIndex = 2;
constexpr uint64_t DirectoryBytes = 16;
constexpr uint64_t EntryBytes = 8;
// In an entry's first word this bit marks a text name instead of a number; in the second word it
// marks a subdirectory instead of a data entry. The other 31 bits are then an offset.
constexpr uint32_t HighBit = 0x80000000u;
constexpr uint16_t NeutralLanguage = 0;

// Ties addresses in the loaded image to bytes in the file: the rawSize bytes at rawOffset appear
// from virtualAddress on.
struct Section {
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
};

// When error is set, fields decoded before the failure keep their values and later ones stay zero
// or empty, so isPe can be true beside an error.
struct Headers {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;
  uint32_t resourceRva = 0;
  uint32_t resourceSize = 0;
  std::vector<Section> sections;
  std::string error;  // empty when the headers could be read
  bool isPe = false;
};

// Reads the DOS header, PE header, optional header and section table in that order, because each
// step needs a position or size from an earlier one. It stops at the first that fails.
Headers ReadHeaders(const FileBytes& file) {
  Headers headers;
  const FilePart dos = ReadFilePart(file, 0, DosHeaderBytes, DosHeaderBytes, "the DOS header");
  // The read error is tested first, as the bytes can be indexed only after a successful read.
  if (!dos.error.empty() || dos.bytes[0] != std::byte{'M'} || dos.bytes[1] != std::byte{'Z'}) {
    headers.error = "not a PE file";
    return headers;
  }
  const uint32_t peAt = LittleU32(dos.bytes, 0x3c);
  const FilePart coff = ReadFilePart(file, peAt, CoffHeaderBytes, CoffHeaderBytes, "the PE header");
  // The number is "PE\0\0" read as little-endian: 'P' is 0x50 and 'E' is 0x45.
  if (!coff.error.empty() || LittleU32(coff.bytes, 0) != 0x00004550u) {
    headers.error = "not a PE file";
    return headers;
  }
  // Failures after this point leave isPe true, so a caller can tell a damaged PE file from another
  // kind of file.
  headers.isPe = true;
  headers.machine = LittleU16(coff.bytes, 4);
  const uint16_t sectionCount = LittleU16(coff.bytes, 6);
  const uint16_t optionalBytes = LittleU16(coff.bytes, 20);
  headers.characteristics = LittleU16(coff.bytes, 22);
  // peAt is widened to 64 bits before the addition, so a value near 2^32 cannot wrap round to the
  // start of the file.
  const FilePart optional =
      ReadFilePart(file, uint64_t{peAt} + CoffHeaderBytes, optionalBytes, 0xffff, "the optional header");
  if (!optional.error.empty()) {
    headers.error = optional.error;
    return headers;
  }
  // A header too short to hold the magic leaves it 0, which is refused below as an unknown kind.
  if (optional.bytes.size() >= 2) headers.magic = LittleU16(optional.bytes, 0);
  // Where the count of data directories and the directories themselves sit.
  const size_t countAt = headers.magic == Pe32PlusMagic ? 108 : 92;
  if (headers.magic != Pe32PlusMagic && headers.magic != Pe32Magic) {
    headers.error = "optional header of unknown kind " + std::to_string(headers.magic);
    return headers;
  }
  if (optional.bytes.size() >= countAt + 4) {
    const uint32_t directoryCount = LittleU32(optional.bytes, countAt);
    // For PE32+ this is 108 + 4 + 2 * 8 = 128, for PE32 it is 92 + 4 + 2 * 8 = 112.
    const size_t resourceAt = countAt + 4 + ResourceDirectoryIndex * 8;
    // The count must reach past index 2 and the header must hold the entry's eight bytes.
    // Otherwise both resource fields stay 0, which ReadPeResource reports as no resources and
    // CheckPeHeaders accepts.
    if (directoryCount > ResourceDirectoryIndex && optional.bytes.size() >= resourceAt + 8) {
      headers.resourceRva = LittleU32(optional.bytes, resourceAt);
      headers.resourceSize = LittleU32(optional.bytes, resourceAt + 4);
    }
  }
  // Refused before the table is read, which keeps that read to at most 96 * 40 = 3840 bytes.
  if (sectionCount > MaxPeSections) {
    headers.error = std::to_string(sectionCount) + " sections, more than the " + std::to_string(MaxPeSections) +
                    " a module can have";
    return headers;
  }
  // The table starts where the optional header ends by its declared size, not after the fields
  // decoded above.
  const FilePart table =
      ReadFilePart(file, uint64_t{peAt} + CoffHeaderBytes + optionalBytes, sectionCount * SectionHeaderBytes,
                   MaxPeSections * SectionHeaderBytes, "the section headers");
  if (!table.error.empty()) {
    headers.error = table.error;
    return headers;
  }
  for (uint64_t i = 0; i < sectionCount; ++i) {
    const auto at = static_cast<size_t>(i * SectionHeaderBytes);
    headers.sections.push_back({LittleU32(table.bytes, at + 8), LittleU32(table.bytes, at + 12),
                                LittleU32(table.bytes, at + 16), LittleU32(table.bytes, at + 20)});
  }
  return headers;
}

// Where the bytes at rva lie in the file, and how many follow there before the
// section's bytes in the file end (its zero-filled tail is not in the file).
struct FileRun {
  uint64_t offset = 0;
  uint64_t available = 0;
};

// Takes the first section whose file bytes cover rva. With virtualAddress 0x3000, rawSize 0x200
// and rawOffset 0x1000, rva 0x3010 gives offset 0x1010 with 0x1f0 bytes available, while 0x3200 is
// not covered.
std::optional<FileRun> FileRunAt(const Headers& headers, uint64_t rva) {
  for (const Section& section : headers.sections) {
    // Without this test the unsigned subtraction below would wrap for an rva before the section.
    if (rva < section.virtualAddress) continue;
    const uint64_t into = rva - section.virtualAddress;
    if (into < section.rawSize) return FileRun{uint64_t{section.rawOffset} + into, section.rawSize - into};
  }
  return std::nullopt;
}

// The resource directory: every offset in it counts from its start and must
// stay inside its size.
struct ResourceTree {
  // Held by reference, so the file must outlive the tree.
  const FileBytes& file;
  uint64_t start = 0;  // file offset
  uint64_t size = 0;
  std::string error;

  // Checks the range against the directory first, then lets ReadFilePart check the file and the
  // limit. An empty return means error has been set.
  std::optional<FilePart> Read(uint64_t offset, uint64_t length, uint64_t limit, const std::string& what) {
    if (!InsideFile(size, offset, length)) {
      error = what + " lies outside the resource directory";
      return std::nullopt;
    }
    FilePart part = ReadFilePart(file, start + offset, length, limit, what);
    if (!part.error.empty()) {
      error = part.error;
      return std::nullopt;
    }
    return part;
  }

  // The entries of the directory at offset: (name or id word, offset word).
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> Entries(uint64_t offset, const std::string& what) {
    const auto header = Read(offset, DirectoryBytes, DirectoryBytes, what);
    if (!header) return std::nullopt;
    // Named and numbered entries are counted separately but lie in one list. The sum is 64 bits
    // wide because two 16-bit counts can reach 131070.
    const uint64_t count = uint64_t{LittleU16(header->bytes, 12)} + LittleU16(header->bytes, 14);
    const auto list =
        Read(offset + DirectoryBytes, count * EntryBytes, MaxPeResourceEntries * EntryBytes, "the entries of " + what);
    if (!list) return std::nullopt;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (uint64_t i = 0; i < count; ++i) {
      const auto at = static_cast<size_t>(i * EntryBytes);
      entries.emplace_back(LittleU32(list->bytes, at), LittleU32(list->bytes, at + 4));
    }
    return entries;
  }

  // True when the entry's name is this text, compared as the system does
  // (ASCII letters in any case).
  bool NameIs(uint32_t nameWord, const std::string& name) {
    // A numeric identifier is simply no match and sets no error; a failed read below also returns
    // false but does set one.
    if ((nameWord & HighBit) == 0) return false;
    const uint64_t at = nameWord & ~HighBit;
    const auto length = Read(at, 2, 2, "a resource name");
    if (!length) return false;
    const uint16_t characters = LittleU16(length->bytes, 0);
    // Equal lengths let the loop below index both texts with one counter.
    if (characters != name.size()) return false;
    const auto text = Read(at + 2, uint64_t{characters} * 2, 0x20000, "a resource name");
    if (!text) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const uint16_t c = LittleU16(text->bytes, i * 2);
      // Testing for non-ASCII first keeps toupper within the range it is defined for.
      if (c > 0x7f || std::toupper(c) != std::toupper(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
  }
};

}  // namespace

// On failure found stays false and data empty, while isPe still tells whether the signature was
// recognised.
PeResourceResult ReadPeResource(const FileBytes& file, const std::string& type, uint32_t id, uint64_t limit) {
  PeResourceResult result;
  const Headers headers = ReadHeaders(file);
  result.isPe = headers.isPe;
  if (!headers.error.empty()) {
    result.error = headers.error;
    return result;
  }
  const std::string wanted = "resource \"" + type + "\" " + std::to_string(id);
  if (headers.resourceRva == 0 || headers.resourceSize == 0) {
    result.error = "no resources: no " + wanted;
    return result;
  }
  // The directory counts only as far as the file holds it.
  const std::optional<FileRun> directory = FileRunAt(headers, headers.resourceRva);
  if (!directory) {
    result.error = "the resource directory lies outside the sections in the file";
    return result;
  }
  ResourceTree tree{file, directory->offset, std::min<uint64_t>(headers.resourceSize, directory->available), {}};

  auto fail = [&](std::string error) {
    result.error = std::move(error);
    return result;
  };
  const auto types = tree.Entries(0, "the resource types");
  if (!types) return fail(tree.error);
  std::optional<uint32_t> typeDirectory;
  for (const auto& [name, offset] : *types) {
    if (tree.NameIs(name, type) && (offset & HighBit) != 0) typeDirectory = offset & ~HighBit;
    // NameIs returns false for a different name and for a failed read alike, so only the error
    // tells them apart.
    if (!tree.error.empty()) return fail(tree.error);
  }
  if (!typeDirectory) return fail("no " + wanted);
  const auto ids = tree.Entries(*typeDirectory, "the \"" + type + "\" resources");
  if (!ids) return fail(tree.error);
  std::optional<uint32_t> idDirectory;
  for (const auto& [name, offset] : *ids) {
    if (name == id && (offset & HighBit) != 0) idDirectory = offset & ~HighBit;
  }
  if (!idDirectory) return fail("no " + wanted);
  const auto languages = tree.Entries(*idDirectory, "the languages of " + wanted);
  if (!languages) return fail(tree.error);
  // Demands a single entry, numbered 0, that points at data and not at a further directory.
  // Testing the size first keeps front() away from an empty list.
  if (languages->size() != 1 || languages->front().first != NeutralLanguage ||
      (languages->front().second & HighBit) != 0) {
    return fail(wanted + " is not language neutral (language " +
                (languages->empty() ? std::string("none") : std::to_string(languages->front().first)) + ", " +
                std::to_string(languages->size()) + " in all)");
  }
  const uint32_t dataEntryAt = languages->front().second;
  const auto dataEntry = tree.Read(dataEntryAt, 16, 16, "the data entry of " + wanted);
  if (!dataEntry) return fail(tree.error);
  // This is an address in the loaded image, unlike the offsets followed so far, so the data may
  // lie outside the resource directory.
  const uint32_t dataRva = LittleU32(dataEntry->bytes, 0);
  const uint32_t dataSize = LittleU32(dataEntry->bytes, 4);
  if (dataSize > limit) {
    return fail(wanted + " of " + std::to_string(dataSize) + " bytes is larger than the " + std::to_string(limit) +
                " a property resource can be");
  }
  const std::optional<FileRun> dataAt = FileRunAt(headers, dataRva);
  // Data reaching into a section's zero-filled tail is refused too, since those bytes are not in
  // the file.
  if (!dataAt || dataSize > dataAt->available) {
    return fail(wanted + " (" + std::to_string(dataSize) + " bytes at address " + std::to_string(dataRva) +
                ") lies outside the sections in the file");
  }
  FilePart data = ReadFilePart(file, dataAt->offset, dataSize, limit, wanted);
  if (!data.error.empty()) return fail(data.error);
  result.data = std::move(data.bytes);
  result.found = true;
  // dataEntryAt counts from the directory's start; adding tree.start makes it a file offset.
  result.dataEntryAt = tree.start + dataEntryAt;
  return result;
}

std::string CheckPeHeaders(const FileBytes& file) {
  const Headers headers = ReadHeaders(file);
  if (!headers.error.empty()) return headers.error;
  // Both fields must agree, so an x86-64 machine number with a PE32 optional header is refused as
  // well, though the text names only the machine.
  if (headers.machine != MachineX8664 || headers.magic != Pe32PlusMagic) {
    return "machine " + std::to_string(headers.machine) + " is not x86-64";
  }
  if ((headers.characteristics & DllCharacteristic) == 0) return "the file is not a DLL";
  for (size_t i = 0; i < headers.sections.size(); ++i) {
    const Section& section = headers.sections[i];
    // Tests the bytes each section claims in the file, so a truncated file is caught even when its
    // section table is intact.
    if (!InsideFile(file.size, section.rawOffset, section.rawSize)) {
      return "section " + std::to_string(i) + " (" + std::to_string(section.rawSize) + " bytes at " +
             std::to_string(section.rawOffset) + ") lies outside the file of " + std::to_string(file.size) + " bytes";
    }
  }
  return {};
}

}  // namespace velko::sim
