// Reads one section of an ELF64 little-endian file from its section headers,
// without loading the file: how the host finds a Linux module's property
// resource before running any of its code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace velko::sim {

struct ElfSectionResult {
  bool isElf = false;           // the bytes are an ELF64 little-endian file
  bool found = false;           // a section of that name with file contents exists
  std::vector<std::byte> data;  // its contents
  std::string error;            // why not, when !found
};

// file holds the whole file. Every offset and size read from it is checked
// against the file's length.
ElfSectionResult ReadElfSection(std::span<const std::byte> file, const std::string& sectionName);

}  // namespace velko::sim
