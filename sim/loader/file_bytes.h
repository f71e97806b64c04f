// A module file as the loader reads it: its real size and a way to read the
// bytes at an offset, so that only the parts its headers point at are read,
// each checked against the file's size and against a limit of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velko::sim {

struct FileBytes {
  uint64_t size = 0;
  // Fills into from offset; false when the bytes could not be read. Called only
  // for ranges that lie inside size.
  std::function<bool(uint64_t offset, std::span<std::byte> into)> read;
};

// Bytes already in memory (tests and fuzzers); they must outlive the result.
FileBytes BytesInMemory(std::span<const std::byte> bytes);

// True when [offset, offset + length) lies inside a file of size bytes.
bool InsideFile(uint64_t size, uint64_t offset, uint64_t length);

struct FilePart {
  std::vector<std::byte> bytes;
  std::string error;  // empty on success
};
// length bytes at offset. Refused, with what and the figures in the error,
// when they run past the end of the file or beyond limit, so a damaged header
// cannot make the loader allocate more than limit.
FilePart ReadFilePart(const FileBytes& file, uint64_t offset, uint64_t length, uint64_t limit, const std::string& what);

// Little-endian numbers out of a part already read; the caller checks the room.
uint16_t LittleU16(std::span<const std::byte> bytes, size_t at);
uint32_t LittleU32(std::span<const std::byte> bytes, size_t at);
uint64_t LittleU64(std::span<const std::byte> bytes, size_t at);

}  // namespace velko::sim
