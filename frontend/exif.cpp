#include "frontend/exif.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace velko::frontend {
namespace {

// The pointers from one directory to another.
constexpr uint16_t exifPointer = 0x8769, gpsPointer = 0x8825, interoperabilityPointer = 0xA005;

class ExifReader {
 public:
  explicit ExifReader(std::span<const unsigned char> block) : block_(block) {}

  bool little = false;

  std::optional<uint32_t> Number(uint64_t at, size_t size) const {
    if (at > block_.size() || size > block_.size() - at) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const unsigned char byte = block_[static_cast<size_t>(at) + (little ? size - 1 - i : i)];
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  std::span<const unsigned char> block_;
};

}  // namespace

std::vector<ExifEntry> ExifEntries(std::span<const unsigned char> block) {
  std::vector<ExifEntry> entries;
  if (block.size() < 8) return entries;
  ExifReader reader(block);
  if (block[0] == 'I' && block[1] == 'I') {
    reader.little = true;
  } else if (block[0] != 'M' || block[1] != 'M') {
    return entries;
  }
  if (reader.Number(2, 2) != 42) return entries;
  std::vector<std::pair<ExifDirectory, uint32_t>> pending = {{ExifDirectory::Main, *reader.Number(4, 4)}};
  std::vector<uint32_t> walked;
  while (!pending.empty()) {
    const auto [directory, at] = pending.front();
    pending.erase(pending.begin());
    if (std::find(walked.begin(), walked.end(), at) != walked.end()) continue;
    walked.push_back(at);
    const std::optional<uint32_t> count = reader.Number(at, 2);
    if (!count || !reader.Number(uint64_t{at} + 2 + uint64_t{*count} * 12, 4)) continue;  // cut short
    for (uint32_t i = 0; i < *count; ++i) {
      const uint64_t entry = uint64_t{at} + 2 + uint64_t{i} * 12;
      const auto tag = static_cast<uint16_t>(*reader.Number(entry, 2));
      entries.push_back({directory, tag});
      const uint32_t value = *reader.Number(entry + 8, 4);
      if (directory == ExifDirectory::Main && tag == exifPointer) pending.emplace_back(ExifDirectory::Exif, value);
      if (directory == ExifDirectory::Main && tag == gpsPointer) pending.emplace_back(ExifDirectory::Gps, value);
      if (directory == ExifDirectory::Exif && tag == interoperabilityPointer) {
        pending.emplace_back(ExifDirectory::Interoperability, value);
      }
    }
    const uint32_t next = *reader.Number(uint64_t{at} + 2 + uint64_t{*count} * 12, 4);
    if (directory == ExifDirectory::Main && next != 0) pending.emplace_back(ExifDirectory::Thumbnail, next);
  }
  return entries;
}

std::string ExifTagName(uint16_t tag) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%04X", static_cast<unsigned>(tag));
  return name;
}

}  // namespace velko::frontend
