// Fuzz target: the host stand-in's reader of module files, fed raw bytes and
// loading nothing. Every input is read as an ELF file (the ".ZOKL" section and
// the program headers), as a PE file (resource "ZOKL" 16000 and the headers)
// and as a property list, and whatever resource is found is decoded as the
// loader decodes it. Any breach aborts with a description:
//  - a read outside the file, or a part read larger than its limit allows;
//  - a resource handed back larger than its limit, or found with an error;
//  - a property list accepted whose properties do not add up to its length.
// Undefined behaviour and reads outside the bytes are the sanitizers' to catch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "sim/loader/elf_section.h"
#include "sim/loader/file_bytes.h"
#include "sim/loader/library.h"
#include "sim/loader/module.h"
#include "sim/loader/pe_resource.h"
#include "sim/loader/property_list.h"

namespace velko::fuzz {
namespace {

[[noreturn]] void Breach(const std::string& what) {
  std::fprintf(stderr, "velko module file fuzzer: %s\n", what.c_str());
  std::abort();
}

// The input as a file whose reader refuses to be asked for bytes outside it.
sim::FileBytes CheckedBytes(std::span<const std::byte> bytes) {
  sim::FileBytes inMemory = sim::BytesInMemory(bytes);
  return {bytes.size(), [inMemory](uint64_t offset, std::span<std::byte> into) {
            if (!sim::InsideFile(inMemory.size, offset, into.size())) {
              Breach("asked to read " + std::to_string(into.size()) + " bytes at " + std::to_string(offset) +
                     " of a file of " + std::to_string(inMemory.size));
            }
            if (into.size() > 1024 * 1024) Breach("asked to read " + std::to_string(into.size()) + " bytes at once");
            return inMemory.read(offset, into);
          }};
}

void CheckList(std::span<const std::byte> bytes) {
  const sim::PropertyListResult list = sim::ParsePropertyList(bytes);
  if (!list.error.empty()) {
    if (!list.properties.empty()) Breach("a damaged property list still gave properties");
    return;
  }
  uint64_t length = 10;
  for (const sim::Property& property : list.properties) length += 16 + (property.data.size() + 3) / 4 * 4;
  if (length != bytes.size()) Breach("the properties do not add up to the list's length");
  const sim::PropertiesResult decoded = sim::DecodeModuleProperties(list.properties);
  if (decoded.error.empty() && decoded.properties.entryPointName.empty()) Breach("decoded without an entry point");
}

void CheckResource(bool found, const std::vector<std::byte>& data, const std::string& error, const char* format) {
  if (found && !error.empty()) Breach(std::string(format) + " resource found with an error: " + error);
  if (!found && error.empty()) Breach(std::string(format) + " resource missing without a reason");
  if (data.size() > sim::MaxPropertyResourceBytes) Breach(std::string(format) + " resource beyond its limit");
  if (found) CheckList(data);
}

}  // namespace
}  // namespace velko::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velko;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const sim::FileBytes file = fuzz::CheckedBytes(bytes);

  const sim::ElfSectionResult section = sim::ReadElfSection(file, ".ZOKL", sim::MaxPropertyResourceBytes);
  fuzz::CheckResource(section.found, section.data, section.error, "ELF");
  const std::string elfProblem = sim::CheckElfProgramHeaders(file);
  if (!section.isElf && elfProblem.empty()) fuzz::Breach("program headers accepted in a file that is not ELF");

  const sim::PeResourceResult resource = sim::ReadPeResource(file, "ZOKL", 16000, sim::MaxPropertyResourceBytes);
  fuzz::CheckResource(resource.found, resource.data, resource.error, "PE");
  if (resource.found && !sim::InsideFile(size, resource.dataEntryAt, 16)) fuzz::Breach("data entry outside the file");
  const std::string peProblem = sim::CheckPeHeaders(file);
  if (!resource.isPe && peProblem.empty()) fuzz::Breach("PE headers accepted in a file that is not PE");

  fuzz::CheckList(bytes);
  return 0;
}
