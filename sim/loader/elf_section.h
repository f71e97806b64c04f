// Reads an ELF64 little-endian file the way the host stand-in needs before it
// lets the system loader near it: one section by name from the section headers
// (a Linux module's property resource), and a check of the program headers
// that the system loader will trust. Only the parts the headers point at are
// read, each checked against the file's real size and a limit of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/loader/file_bytes.h"

namespace velko::sim {

// Far more than any module has: a shared object carries a few dozen sections
// with short names and about a dozen program headers.
inline constexpr uint64_t MaxElfSections = 4096;
inline constexpr uint64_t MaxElfSectionNameBytes = 64 * 1024;
inline constexpr uint64_t MaxElfProgramHeaders = 256;

struct ElfSectionResult {
  bool isElf = false;           // the bytes are an ELF64 little-endian file
  bool found = false;           // a section of that name with file contents exists
  std::vector<std::byte> data;  // its contents
  std::string error;            // why not, when !found
};

// The section's contents, refused when larger than limit.
ElfSectionResult ReadElfSection(const FileBytes& file, const std::string& sectionName, uint64_t limit);
// The same over bytes in memory, with no limit but their size.
ElfSectionResult ReadElfSection(std::span<const std::byte> file, const std::string& sectionName);

// Empty when the file is a shared object whose program headers the system
// loader can follow without reading outside the file: every segment's bytes
// inside the file, loadable segments no larger in the file than in memory and
// not wrapping the address space, and the dynamic segment inside the file-backed
// part of a loadable one. Otherwise what is wrong.
std::string CheckElfProgramHeaders(const FileBytes& file);

}  // namespace velko::sim
