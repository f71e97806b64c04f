/*
 * Gives checked access to parts of a file: ReadFilePart tests the range, then the limit, and only
 * then allocates and calls the file's read function, so that function can do without checks of its
 * own.
 */
#include "sim/loader/file_bytes.h"

#include <algorithm>

namespace velko::sim {

FileBytes BytesInMemory(std::span<const std::byte> bytes) {
  return {bytes.size(), [bytes](uint64_t offset, std::span<std::byte> into) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
            return true;
          }};
}

// offset + length could wrap, so the length is compared with the room left: for size 100 and
// offset 90, 10 bytes fit and 11 do not. An empty range at offset 100 is inside.
bool InsideFile(uint64_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

FilePart ReadFilePart(const FileBytes& file, uint64_t offset, uint64_t length, uint64_t limit,
                      const std::string& what) {
  FilePart part;
  if (!InsideFile(file.size, offset, length)) {
    part.error = what + " (" + std::to_string(length) + " bytes at " + std::to_string(offset) +
                 ") lies outside the file of " + std::to_string(file.size) + " bytes";
    return part;
  }
  if (length > limit) {
    part.error = what + " of " + std::to_string(length) + " bytes is larger than the " + std::to_string(limit) +
                 " a module's can be";
    return part;
  }
  part.bytes.resize(static_cast<size_t>(length));
  // An empty part succeeds without calling read.
  if (length > 0 && !file.read(offset, part.bytes)) {
    part.bytes.clear();
    part.error = "cannot read " + what + " from the file";
  }
  return part;
}

namespace {

template <class Integer>
Integer Little(std::span<const std::byte> bytes, size_t at) {
  Integer value = 0;
  for (size_t i = 0; i < sizeof(Integer); ++i) {
    // The casts bring the promoted result back to Integer. Bytes 0x34, 0x12 give 0x1234 whatever
    // the machine's own byte order.
    value = static_cast<Integer>(value | static_cast<Integer>(static_cast<Integer>(bytes[at + i]) << (8 * i)));
  }
  return value;
}

}  // namespace

uint16_t LittleU16(std::span<const std::byte> bytes, size_t at) { return Little<uint16_t>(bytes, at); }
uint32_t LittleU32(std::span<const std::byte> bytes, size_t at) { return Little<uint32_t>(bytes, at); }
uint64_t LittleU64(std::span<const std::byte> bytes, size_t at) { return Little<uint64_t>(bytes, at); }

}  // namespace velko::sim
