/*
 * Looks up one named section in an ELF64 file, and separately judges whether its program headers
 * can be followed. Both jobs start from the 64-byte ELF header, which gives the offset, entry size
 * and count of a table; the table is then copied through ReadFilePart and its entries are decoded
 * from that copy. The decoders check no bounds, so entry size and count must be settled before
 * they are called. The two jobs share no state: passing one says nothing about the other.
 */
#include "sim/loader/elf_section.h"

#include <cstring>
#include <limits>

namespace velko::sim {
namespace {

constexpr uint64_t ElfHeaderBytes = 64;
constexpr uint64_t SectionHeaderBytes = 64;
constexpr uint64_t ProgramHeaderBytes = 56;
constexpr uint32_t SectionNoBits = 8;            // SHT_NOBITS: no bytes in the file
constexpr uint16_t SectionIndexEscape = 0xffff;  // SHN_XINDEX
constexpr uint16_t SharedObjectType = 3;         // ET_DYN
constexpr uint32_t LoadSegment = 1;              // PT_LOAD
constexpr uint32_t DynamicSegment = 2;           // PT_DYNAMIC

struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

// Decodes only the fields used here, skipping the flags and address at 8 and 0x10. Entry 2 starts
// at byte 128, so its size is read at 160. The caller keeps index below the number of entries in
// table.
SectionHeader SectionHeaderAt(std::span<const std::byte> table, uint64_t index) {
  const auto at = static_cast<size_t>(index * SectionHeaderBytes);
  return {LittleU32(table, at), LittleU32(table, at + 4), LittleU64(table, at + 0x18), LittleU64(table, at + 0x20),
          LittleU32(table, at + 0x28)};
}

struct ProgramHeader {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t address = 0;
  uint64_t fileSize = 0;
  uint64_t memorySize = 0;
};

// Skips the flags at 4 and the physical address at 0x18. As with SectionHeaderAt, index must lie
// inside the table: entry 3 needs bytes 168 to 223.
ProgramHeader ProgramHeaderAt(std::span<const std::byte> table, uint64_t index) {
  const auto at = static_cast<size_t>(index * ProgramHeaderBytes);
  return {LittleU32(table, at), LittleU64(table, at + 8), LittleU64(table, at + 0x10), LittleU64(table, at + 0x20),
          LittleU64(table, at + 0x28)};
}

// The 64-byte header, or an error when the file is no ELF64 little-endian file.
FilePart ReadElfHeader(const FileBytes& file) {
  static constexpr unsigned char Magic[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
  FilePart header = ReadFilePart(file, 0, ElfHeaderBytes, ElfHeaderBytes, "the ELF header");
  // The error is tested first because a failed read leaves bytes empty, with nothing for memcmp to
  // compare. A file shorter than 64 bytes therefore gets the same message as a wrong magic.
  if (!header.error.empty() || std::memcmp(header.bytes.data(), Magic, sizeof Magic) != 0) {
    header.bytes.clear();
    header.error = "not an ELF64 little-endian file";
  }
  return header;
}

}  // namespace

// isElf is set as soon as the magic matches, so a later failure returns isElf true with found
// false. LoadOpenedModule relies on this to tell a file of the wrong format from a module without
// the resource.
ElfSectionResult ReadElfSection(const FileBytes& file, const std::string& sectionName, uint64_t limit) {
  ElfSectionResult result;
  const FilePart header = ReadElfHeader(file);
  if (!header.error.empty()) {
    result.error = header.error;
    return result;
  }
  result.isElf = true;

  const uint64_t tableAt = LittleU64(header.bytes, 0x28);
  const uint16_t entrySize = LittleU16(header.bytes, 0x3a);
  const uint16_t count16 = LittleU16(header.bytes, 0x3c);
  const uint16_t namesIndex16 = LittleU16(header.bytes, 0x3e);
  if (tableAt == 0) {
    result.error = "the file has no section headers";
    return result;
  }
  if (entrySize != SectionHeaderBytes) {
    result.error = "section headers of " + std::to_string(entrySize) + " bytes";
    return result;
  }
  // Section 0 is read by itself first: it may hold the real count, without which the length of the
  // table is unknown.
  const FilePart first = ReadFilePart(file, tableAt, SectionHeaderBytes, SectionHeaderBytes, "the section headers");
  if (!first.error.empty()) {
    result.error = first.error;
    return result;
  }
  // Counts too large for the header's 16 bits live in section 0.
  const uint64_t count = count16 != 0 ? count16 : SectionHeaderAt(first.bytes, 0).size;
  // An index of 0xffff in the header means the real one is in section 0's link field.
  const uint64_t namesIndex = namesIndex16 == SectionIndexEscape ? SectionHeaderAt(first.bytes, 0).link : namesIndex16;
  // This must come before the multiplication below. A count from section 0 has 64 bits, and 2^58
  // entries of 64 bytes would wrap to a length of 0; at 4096 entries the table is at most 262144
  // bytes.
  if (count > MaxElfSections) {
    result.error = std::to_string(count) + " section headers, more than the " + std::to_string(MaxElfSections) +
                   " a module can have";
    return result;
  }
  const FilePart table = ReadFilePart(file, tableAt, count * SectionHeaderBytes, MaxElfSections * SectionHeaderBytes,
                                      "the section headers");
  if (!table.error.empty()) {
    result.error = table.error;
    return result;
  }
  // Also refuses a count of 0, since index 0 is then already out of range.
  if (namesIndex >= count) {
    result.error = "the section name table is section " + std::to_string(namesIndex) + " of " + std::to_string(count);
    return result;
  }
  const SectionHeader namesHeader = SectionHeaderAt(table.bytes, namesIndex);
  const FilePart names =
      ReadFilePart(file, namesHeader.offset, namesHeader.size, MaxElfSectionNameBytes, "the section name table");
  if (!names.error.empty()) {
    result.error = names.error;
    return result;
  }

  // The first section whose name matches decides the result, even when it turns out to be
  // unreadable; later ones of the same name are not tried.
  for (uint64_t i = 0; i < count; ++i) {
    const SectionHeader section = SectionHeaderAt(table.bytes, i);
    // A name offset outside the name table skips that section instead of failing the file, and
    // keeps nameRoom at 1 or more.
    if (section.name >= names.bytes.size()) continue;
    const auto* nameStart = reinterpret_cast<const char*>(names.bytes.data() + section.name);
    const size_t nameRoom = names.bytes.size() - section.name;
    // strnlen stops at the end of the name table, so an unterminated last name is not read past
    // it. Comparing lengths first keeps memcmp within the table and rules out prefixes: ".ZOKL2"
    // has length 6, not the 5 of ".ZOKL".
    if (strnlen(nameStart, nameRoom) != sectionName.size() ||
        std::memcmp(nameStart, sectionName.data(), sectionName.size()) != 0) {
      continue;
    }
    if (section.type == SectionNoBits) {
      result.error = "section " + sectionName + " has no contents in the file";
      return result;
    }
    FilePart contents = ReadFilePart(file, section.offset, section.size, limit, "section " + sectionName);
    if (!contents.error.empty()) {
      result.error = contents.error;
      return result;
    }
    result.data = std::move(contents.bytes);
    result.found = true;
    return result;
  }
  result.error = "no section named " + sectionName;
  return result;
}

ElfSectionResult ReadElfSection(std::span<const std::byte> file, const std::string& sectionName) {
  // The size serves as limit because ReadFilePart has already refused any length above it.
  return ReadElfSection(BytesInMemory(file), sectionName, file.size());
}

std::string CheckElfProgramHeaders(const FileBytes& file) {
  const FilePart header = ReadElfHeader(file);
  if (!header.error.empty()) return header.error;
  const uint16_t type = LittleU16(header.bytes, 0x10);
  if (type != SharedObjectType) return "ELF type " + std::to_string(type) + " is not a shared object";
  const uint64_t tableAt = LittleU64(header.bytes, 0x20);
  const uint16_t entrySize = LittleU16(header.bytes, 0x36);
  const uint16_t count = LittleU16(header.bytes, 0x38);
  if (entrySize != ProgramHeaderBytes) return "program headers of " + std::to_string(entrySize) + " bytes";
  if (count == 0) return "the file has no program headers";
  // count has 16 bits, so the product cannot overflow. More than 256 headers exceed the limit of
  // 14336 bytes and are refused before anything is allocated.
  const FilePart table = ReadFilePart(file, tableAt, count * ProgramHeaderBytes,
                                      MaxElfProgramHeaders * ProgramHeaderBytes, "the program headers");
  if (!table.error.empty()) return table.error;

  bool anyLoad = false;
  for (uint64_t i = 0; i < count; ++i) {
    const ProgramHeader segment = ProgramHeaderAt(table.bytes, i);
    const std::string which = "program header " + std::to_string(i);
    // Applies to segments of every type, not just the loadable ones.
    if (!InsideFile(file.size, segment.offset, segment.fileSize)) {
      return which + " (" + std::to_string(segment.fileSize) + " bytes at " + std::to_string(segment.offset) +
             ") lies outside the file of " + std::to_string(file.size) + " bytes";
    }
    if (segment.type == LoadSegment) {
      anyLoad = true;
      if (segment.fileSize > segment.memorySize) return which + " holds more bytes in the file than in memory";
      // Subtracting avoids the wrap that address + memorySize could suffer. At address
      // 0xfffffffffffff000 the room is 0xfff, so a segment of 0x1000 bytes is refused.
      if (segment.memorySize > std::numeric_limits<uint64_t>::max() - segment.address) {
        return which + " runs past the end of the address space";
      }
    }
  }
  if (!anyLoad) return "the file has no loadable segment";

  // A second pass over the whole table, so the dynamic segment may be listed before the loadable
  // one that holds it. A file with no dynamic segment passes.
  for (uint64_t i = 0; i < count; ++i) {
    const ProgramHeader dynamic = ProgramHeaderAt(table.bytes, i);
    if (dynamic.type != DynamicSegment) continue;
    bool mapped = false;
    for (uint64_t j = 0; j < count && !mapped; ++j) {
      const ProgramHeader load = ProgramHeaderAt(table.bytes, j);
      // Compares memory addresses, and against fileSize, since memory beyond it is not backed by
      // the file. Each test keeps the next subtraction from wrapping. With a load at 0x1000 of
      // 0x800 file bytes, a dynamic segment at 0x1600 fits with 0x200 bytes but not with 0x201.
      mapped = load.type == LoadSegment && dynamic.address >= load.address &&
               dynamic.address - load.address <= load.fileSize &&
               dynamic.fileSize <= load.fileSize - (dynamic.address - load.address);
    }
    if (!mapped) return "the dynamic segment (program header " + std::to_string(i) + ") lies outside the loaded file";
  }
  return {};
}

}  // namespace velko::sim
