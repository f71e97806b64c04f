// The loader trusts nothing in a module file before checking it against the
// file: ELF and PE readers fed damaged files (the module-file fuzzer's seeds),
// program headers checked before the system loader sees them, only the parts
// the headers point at read, a name without a slash taken from the current
// folder, and the file that was checked being the file that is loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/loader/elf_section.h"
#include "sim/loader/file_bytes.h"
#include "sim/loader/library.h"
#include "sim/loader/module.h"
#include "sim/loader/pe_resource.h"
#include "sim/loader/property_list.h"

namespace velko::sim {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::memcpy(bytes.data(), raw.data(), raw.size());
  return bytes;
}

void WriteBytes(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutLittle(std::vector<std::byte>& bytes, uint64_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
}

// A folder of this test's own, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        fs::temp_directory_path() / ("velko-module-file-" + std::string(test->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs in folder and comes back, also when an expectation fails.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

fs::path Seed(const char* name) { return fs::path(VELKO_MODULE_FILE_CORPUS) / name; }

// --- The readers on the fuzzer's seeds: the findings each stay refused -----------

struct SeedCase {
  const char* seed;
  std::function<std::string(const FileBytes&)> problem;  // empty: accepted
  const char* expected;                                  // part of the problem; empty: none
};

std::string ElfResourceProblem(const FileBytes& file) {
  const ElfSectionResult section = ReadElfSection(file, ".ZOKL", MaxPropertyResourceBytes);
  return section.found ? (section.data.size() == 358 ? "" : "wrong size") : section.error;
}

std::string PeResourceProblem(const FileBytes& file) {
  const PeResourceResult resource = ReadPeResource(file, "ZOKL", 16000, MaxPropertyResourceBytes);
  return resource.found ? (resource.data.size() == 358 ? "" : "wrong size") : resource.error;
}

std::string EntryPointProblem(const FileBytes& file) {
  std::vector<std::byte> bytes(static_cast<size_t>(file.size));
  file.read(0, bytes);
  const PropertyListResult list = ParsePropertyList(bytes);
  return list.error.empty() ? DecodeModuleProperties(list.properties).error : list.error;
}

TEST(ModuleFileReaders, CheckEveryOffsetAndSizeAgainstTheFile) {
  const SeedCase rows[] = {
      {"elf-module", ElfResourceProblem, ""},
      {"elf-module", CheckElfProgramHeaders, ""},
      {"elf-dynamic-segment-past-the-end", CheckElfProgramHeaders, "lies outside the file"},
      {"elf-resource-section-of-3-gib", ElfResourceProblem, "section .ZOKL (3221225472 bytes at 192) lies outside"},
      {"pe-module", PeResourceProblem, ""},
      {"pe-module", CheckPeHeaders, ""},
      {"pe-resource-claims-1-mib", PeResourceProblem, "of 1048576 bytes is larger than the 65536"},
      {"pe-resource-claims-4-gib", PeResourceProblem, "of 4294967280 bytes is larger than the 65536"},
      {"pe-resource-at-an-address-no-section-has", PeResourceProblem, "lies outside the sections in the file"},
      {"pe-resource-not-language-neutral", PeResourceProblem, "is not language neutral (language 9, 1 in all)"},
      {"elf-module", PeResourceProblem, "not a PE file"},
      {"pe-module", ElfResourceProblem, "not an ELF64"},
      {"property-list", EntryPointProblem, ""},
      {"property-list-entry-point-name-of-length-0", EntryPointProblem, "\"8664\" is not a zero-terminated name"},
  };
  for (const SeedCase& row : rows) {
    SCOPED_TRACE(std::string(row.seed) + " / " + row.expected);
    const std::vector<std::byte> bytes = ReadBytes(Seed(row.seed));
    ASSERT_FALSE(bytes.empty());
    const std::string problem = row.problem(BytesInMemory(bytes));
    if (*row.expected == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(row.expected), std::string::npos) << problem;
    }
  }
}

// The ELF and the PE seed carry the same resource: the two readers agree.
TEST(ModuleFileReaders, FindTheSameResourceInBothFormats) {
  const std::vector<std::byte> elf = ReadBytes(Seed("elf-module"));
  const std::vector<std::byte> pe = ReadBytes(Seed("pe-module"));
  const ElfSectionResult section = ReadElfSection(BytesInMemory(elf), ".ZOKL", MaxPropertyResourceBytes);
  const PeResourceResult resource = ReadPeResource(BytesInMemory(pe), "zokl", 16000, MaxPropertyResourceBytes);
  ASSERT_TRUE(section.found) << section.error;
  ASSERT_TRUE(resource.found) << resource.error;  // the type's name in any case, as the system compares it
  EXPECT_EQ(section.data, resource.data);
  EXPECT_EQ(section.data, ReadBytes(Seed("property-list")));
  EXPECT_FALSE(ReadPeResource(BytesInMemory(pe), "ZOKL", 16001, MaxPropertyResourceBytes).found);
}

// --- The Linux module itself, damaged where the system loader trusts it -----------

// Offsets of the built module's program headers of one type.
std::vector<uint64_t> ProgramHeadersOf(const std::vector<std::byte>& elf, uint32_t type) {
  std::vector<uint64_t> found;
  const uint64_t tableAt = LittleU64(elf, 0x20);
  for (uint16_t i = 0; i < LittleU16(elf, 0x38); ++i) {
    const uint64_t at = tableAt + i * 56u;
    if (LittleU32(elf, at) == type) found.push_back(at);
  }
  return found;
}

struct HeaderDamage {
  const char* name;
  uint32_t type;   // of the program header to damage
  uint64_t field;  // its offset in the header
  uint64_t value;  // for the file size of a loadable segment: added to its memory size
  const char* expected;
};

TEST(LoadModule, RefusesProgramHeadersTheSystemLoaderWouldFollowOutOfTheFile) {
  const HeaderDamage rows[] = {
      // Before, glibc's loader died on this one with SIGSEGV.
      {"dynamic segment past the end", 2, 8, 0x7ffffff0, "lies outside the file"},
      {"dynamic segment at an address no segment loads", 2, 0x10, 0x7ffffff0, "lies outside the loaded file"},
      {"loadable segment larger in the file than in memory", 1, 0x20, 8, "more bytes in the file than in memory"},
      {"loadable segment wrapping the address space", 1, 0x28, 0xfffffffffffffff0, "end of the address space"},
  };
  const TempFolder folder;
  const std::vector<std::byte> module = ReadBytes(VELKO_DEFAULT_MODULE_PATH);
  for (const HeaderDamage& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::byte> damaged = module;
    const std::vector<uint64_t> headers = ProgramHeadersOf(damaged, row.type);
    ASSERT_FALSE(headers.empty());
    // The first loadable segment starts the file, so a few bytes more stay inside it.
    const bool fileSize = row.type == 1 && row.field == 0x20;
    const uint64_t header = fileSize ? headers.front() : headers.back();
    const uint64_t value = fileSize ? LittleU64(damaged, header + 0x28) + row.value : row.value;
    PutLittle(damaged, header + row.field, value, 8);
    const fs::path path = folder.path() / "damaged.so";
    WriteBytes(path, damaged);
    const LoadResult loaded = LoadModule(path.string());
    EXPECT_FALSE(loaded);
    EXPECT_NE(loaded.error.find("not a loadable module"), std::string::npos) << loaded.error;
    EXPECT_NE(loaded.error.find(row.expected), std::string::npos) << loaded.error;
  }
}

// A resource section larger than a property resource can be is refused unread.
TEST(LoadModule, RefusesAResourceSectionBeyondItsLimit) {
  std::vector<std::byte> module = ReadBytes(VELKO_DEFAULT_MODULE_PATH);
  const uint64_t tableAt = LittleU64(module, 0x28);
  const uint16_t count = LittleU16(module, 0x3c);
  const uint64_t namesAt = LittleU64(module, tableAt + LittleU16(module, 0x3e) * 64u + 0x18);
  bool patched = false;
  for (uint16_t i = 0; i < count && !patched; ++i) {
    const uint64_t header = tableAt + i * 64u;
    const char* name = reinterpret_cast<const char*>(module.data() + namesAt + LittleU32(module, header));
    if (std::strcmp(name, ".ZOKL") != 0) continue;
    ASSERT_LT(LittleU64(module, header + 0x18) + 100000, module.size()) << "the bytes must be in the file";
    PutLittle(module, header + 0x20, 100000, 8);
    patched = true;
  }
  ASSERT_TRUE(patched);
  const TempFolder folder;
  WriteBytes(folder.path() / "large-resource.so", module);
  const LoadResult loaded = LoadModule((folder.path() / "large-resource.so").string());
  EXPECT_NE(loaded.error.find("section .ZOKL of 100000 bytes is larger than the 65536"), std::string::npos)
      << loaded.error;
}

// A 1 GiB file (sparse: the module followed by a hole) is loaded from its
// headers, its section headers and the resource alone.
TEST(LoadModule, ReadsOnlyThePartsTheHeadersPointAt) {
  const TempFolder folder;
  const fs::path path = folder.path() / "large.so";
  fs::copy_file(VELKO_DEFAULT_MODULE_PATH, path);
  fs::resize_file(path, uint64_t{1} << 30);

  ModuleFile file = OpenModuleFile(path.string());
  ASSERT_EQ(file.error, "");
  uint64_t bytesRead = 0;
  FileBytes counted{file.bytes.size, [&](uint64_t offset, std::span<std::byte> into) {
                      bytesRead += into.size();
                      return file.bytes.read(offset, into);
                    }};
  EXPECT_EQ(CheckLoadableFile(counted), "");
  const ResourceResult resource = ReadPropertyResource(counted);
  EXPECT_TRUE(resource.found) << resource.error;
  EXPECT_LT(bytesRead, 16u * 1024) << "headers, section headers, names and the resource";
  CloseModuleFile(file);

  const LoadResult loaded = LoadModule(path.string());
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.module->properties().displayName, "Velko");
}

// A name without a slash is the file in the current folder, as for every other
// file argument: never one the system loader would find on its search path.
TEST(LoadModule, TakesANameWithoutASlashFromTheCurrentFolder) {
  const TempFolder folder;
  fs::create_directories(folder.path() / "empty");
  fs::copy_file(VELKO_DEFAULT_MODULE_PATH, folder.path() / "libm.so.6");
  {
    const InFolder here(folder.path());
    const LoadResult local = LoadModule("libm.so.6");
    ASSERT_TRUE(local) << local.error;
    EXPECT_NE(local.module->entry(), nullptr) << "the local file, not the system's libm";
  }
  {
    const InFolder here(folder.path() / "empty");
    const LoadResult none = LoadModule("libm.so.6");
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error, "no such file: libm.so.6");
  }
  {
    const InFolder here(fs::path(VELKO_DEFAULT_MODULE_PATH).parent_path());
    const LoadResult built = LoadModule(fs::path(VELKO_DEFAULT_MODULE_PATH).filename().string());
    EXPECT_TRUE(built) << built.error;
  }
}

// The library comes from the file that was opened and checked, even when
// another file has taken its name in between.
TEST(LoadModule, LoadsTheFileItCheckedNotTheOneNowUnderItsName) {
  const TempFolder folder;
  const fs::path path = folder.path() / "module.so";
  fs::copy_file(VELKO_DEFAULT_MODULE_PATH, path);
  ModuleFile file = OpenModuleFile(path.string());
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(CheckLoadableFile(file.bytes), "");

  WriteBytes(folder.path() / "swap", std::vector<std::byte>(4096, std::byte{'x'}));
  fs::rename(folder.path() / "swap", path);
  const LibraryResult library = OpenLibrary(file, path.string());
  CloseModuleFile(file);
  ASSERT_NE(library.library, nullptr) << library.error;
  EXPECT_NE(FindLibrarySymbol(library.library, EffectMainName), nullptr);
  CloseLibrary(library.library);
  EXPECT_NE(LoadModule(path.string()).error.find("not a loadable module"), std::string::npos);
}

}  // namespace
}  // namespace velko::sim
