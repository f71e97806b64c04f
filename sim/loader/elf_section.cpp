#include "sim/loader/elf_section.h"

#include <cstdint>
#include <cstring>

namespace velko::sim {
namespace {

constexpr size_t ElfHeaderBytes = 64;
constexpr size_t SectionHeaderBytes = 64;
constexpr uint32_t SectionNoBits = 8;            // SHT_NOBITS: no bytes in the file
constexpr uint16_t SectionIndexEscape = 0xffff;  // SHN_XINDEX

template <class Integer>
bool Read(std::span<const std::byte> file, uint64_t at, Integer& value) {
  if (at > file.size() || file.size() - at < sizeof(Integer)) return false;
  Integer little = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) {
    little = static_cast<Integer>(little | static_cast<Integer>(static_cast<Integer>(file[at + i]) << (8 * i)));
  }
  value = little;
  return true;
}

struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

bool ReadSectionHeader(std::span<const std::byte> file, uint64_t at, SectionHeader& header) {
  return Read(file, at, header.name) && Read(file, at + 4, header.type) && Read(file, at + 0x18, header.offset) &&
         Read(file, at + 0x20, header.size) && Read(file, at + 0x28, header.link);
}

bool InFile(std::span<const std::byte> file, uint64_t offset, uint64_t size) {
  return offset <= file.size() && size <= file.size() - offset;
}

}  // namespace

ElfSectionResult ReadElfSection(std::span<const std::byte> file, const std::string& sectionName) {
  ElfSectionResult result;
  static constexpr unsigned char Magic[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */};
  if (file.size() < ElfHeaderBytes || std::memcmp(file.data(), Magic, sizeof Magic) != 0) {
    result.error = "not an ELF64 little-endian file";
    return result;
  }
  result.isElf = true;

  uint64_t tableAt = 0;
  uint16_t entrySize = 0, count16 = 0, namesIndex16 = 0;
  Read(file, 0x28, tableAt);
  Read(file, 0x3a, entrySize);
  Read(file, 0x3c, count16);
  Read(file, 0x3e, namesIndex16);
  if (tableAt == 0) {
    result.error = "the file has no section headers";
    return result;
  }
  if (entrySize != SectionHeaderBytes) {
    result.error = "section headers of " + std::to_string(entrySize) + " bytes";
    return result;
  }
  SectionHeader first;
  if (!ReadSectionHeader(file, tableAt, first)) {
    result.error = "section headers lie outside the file";
    return result;
  }
  // Counts too large for the header's 16 bits live in section 0.
  const uint64_t count = count16 != 0 ? count16 : first.size;
  const uint64_t namesIndex = namesIndex16 == SectionIndexEscape ? first.link : namesIndex16;
  if (count > (file.size() - tableAt) / SectionHeaderBytes) {
    result.error = "section headers lie outside the file";
    return result;
  }
  SectionHeader names;
  if (namesIndex >= count || !ReadSectionHeader(file, tableAt + namesIndex * SectionHeaderBytes, names) ||
      !InFile(file, names.offset, names.size)) {
    result.error = "the section name table lies outside the file";
    return result;
  }

  for (uint64_t i = 0; i < count; ++i) {
    SectionHeader header;
    ReadSectionHeader(file, tableAt + i * SectionHeaderBytes, header);
    if (header.name >= names.size) continue;
    const auto* nameStart = reinterpret_cast<const char*>(file.data() + names.offset + header.name);
    const size_t nameRoom = static_cast<size_t>(names.size - header.name);
    if (strnlen(nameStart, nameRoom) != sectionName.size() ||
        std::memcmp(nameStart, sectionName.data(), sectionName.size()) != 0) {
      continue;
    }
    if (header.type == SectionNoBits || !InFile(file, header.offset, header.size)) {
      result.error = "section " + sectionName + " has no contents in the file";
      return result;
    }
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(header.offset);
    result.data.assign(begin, begin + static_cast<std::ptrdiff_t>(header.size));
    result.found = true;
    return result;
  }
  result.error = "no section named " + sectionName;
  return result;
}

}  // namespace velko::sim
