// velko-loader-check NOT_A_MODULE NO_RESOURCE_DLL FOREIGN_LANGUAGE_DLL MODULE_DLL WORK_FOLDER:
// the Windows module loader refuses each damaged file before running any of
// its code, with an error that says why: the three files given, and copies of
// MODULE_DLL whose property resource claims more bytes than the file holds or
// lies at an address no section has (written into WORK_FOLDER). A name without
// a slash is the file in the current folder, and an opened module file can be
// neither written nor deleted until the loader lets it go. Exit code 0 when
// every check passed.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/loader/file_bytes.h"
#include "sim/loader/library.h"
#include "sim/loader/module.h"
#include "sim/loader/pe_resource.h"

namespace {

namespace fs = std::filesystem;
using velko::sim::LoadModule;
using velko::sim::LoadResult;

int failures = 0;

void Expect(bool ok, const std::string& what, const std::string& detail) {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

void ExpectRefused(const std::string& what, const std::string& path, const char* expectedError) {
  const LoadResult loaded = LoadModule(path);
  if (loaded) {
    Expect(false, what + " was loaded", path);
  } else {
    Expect(loaded.error.find(expectedError) != std::string::npos, what + " (expected \"" + expectedError + "\")",
           loaded.error);
  }
}

std::vector<std::byte> ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) bytes[i] = static_cast<std::byte>(raw[i]);
  return bytes;
}

void WriteBytes(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The module's resource data entry (RVA, then size) rewritten.
void CheckCraftedResources(const fs::path& module, const fs::path& work) {
  const std::vector<std::byte> original = ReadBytes(module);
  const velko::sim::PeResourceResult resource =
      velko::sim::ReadPeResource(velko::sim::BytesInMemory(original), "ZOKL", 16000, 65536);
  Expect(resource.found, "the module's own resource is found", resource.error);
  if (!resource.found) return;
  const struct {
    const char* what;
    uint64_t field;  // 0: the RVA, 4: the size
    uint32_t value;
    const char* expectedError;
  } crafted[] = {
      {"a resource claiming 0x100000 bytes", 4, 0x100000, "is larger than the 65536"},
      {"a resource claiming 0xfffffff0 bytes", 4, 0xfffffff0u, "is larger than the 65536"},
      {"a resource at address 0x7ffffff0", 0, 0x7ffffff0, "lies outside the sections in the file"},
  };
  int index = 0;
  for (const auto& row : crafted) {
    std::vector<std::byte> bytes = original;
    for (size_t i = 0; i < 4; ++i) {
      bytes[resource.dataEntryAt + row.field + i] = static_cast<std::byte>(row.value >> (8 * i));
    }
    const fs::path path = work / ("crafted-" + std::to_string(index++) + ".dll");
    WriteBytes(path, bytes);
    ExpectRefused(row.what, path.string(), row.expectedError);
  }
}

void CheckNamesAndSharing(const fs::path& module, const fs::path& work) {
  const fs::path local = work / "velko-local.dll";
  std::error_code ignored;
  fs::remove(local, ignored);  // from an earlier run
  fs::copy_file(module, local);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  const LoadResult loaded = LoadModule("velko-local.dll");
  Expect(static_cast<bool>(loaded), "a name without a slash loads the file in the current folder", loaded.error);
  const LoadResult system = LoadModule("kernel32.dll");
  Expect(!system && system.error == "no such file: kernel32.dll",
         "a name without a slash is never looked for on the search path", system.error);
  fs::current_path(previous);

  velko::sim::ModuleFile opened = velko::sim::OpenModuleFile(local.string());
  Expect(opened.handle != -1, "the module file opens", opened.error);
  HANDLE writer = CreateFileW(local.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Expect(writer == INVALID_HANDLE_VALUE, "an opened module file cannot be opened for writing", "");
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  Expect(!DeleteFileW(local.wstring().c_str()), "an opened module file cannot be deleted", "");
  velko::sim::CloseModuleFile(opened);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: velko-loader-check NOT_A_MODULE NO_RESOURCE_DLL FOREIGN_LANGUAGE_DLL MODULE_DLL "
                 "WORK_FOLDER\n");
    return 2;
  }
  ExpectRefused("a file that is not a DLL", argv[1], "not a loadable module");
  ExpectRefused("a DLL without resource \"ZOKL\" 16000", argv[2], "no property resource");
  ExpectRefused("a DLL whose resource is not language neutral", argv[3], "not language neutral");
  const fs::path work(argv[5]);
  fs::create_directories(work);
  CheckCraftedResources(argv[4], work);
  CheckNamesAndSharing(argv[4], work);
  return failures == 0 ? 0 : 1;
}
