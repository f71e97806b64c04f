// Reads a Windows module (a PE file) the way the host stand-in needs before it
// lets the system loader near it: the property resource, found in the resource
// directory as the host looks it up (type "ZOKL", identifier 16000, present once
// and language neutral), and a check of the headers. Only the parts the
// headers point at are read, each checked against the file's real size and a
// limit of its own. Built on every platform, so it is tested and fuzzed on Linux
// too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/loader/file_bytes.h"

namespace velko::sim {

// Far more than any module has.
inline constexpr uint64_t MaxPeSections = 96;  // the Windows loader's own limit
inline constexpr uint64_t MaxPeResourceEntries = 4096;

struct PeResourceResult {
  bool isPe = false;            // the bytes are a PE file
  bool found = false;           // the resource is present
  std::vector<std::byte> data;  // its contents
  std::string error;            // why not, when !found
  uint64_t dataEntryAt = 0;     // file offset of the resource's data entry (RVA, size), when found
};

// The resource of this named type and numeric identifier, refused when its
// bytes are larger than limit or lie outside the file.
PeResourceResult ReadPeResource(const FileBytes& file, const std::string& type, uint32_t id, uint64_t limit);

// Empty when the file is an x86-64 DLL whose headers and sections lie inside
// the file; otherwise what is wrong.
std::string CheckPeHeaders(const FileBytes& file);

}  // namespace velko::sim
