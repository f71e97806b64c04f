// Linux: dlopen, and the property resource as the ELF section ".ZOKL".
#ifndef _WIN32

#include <dlfcn.h>

#include <fstream>
#include <iterator>

#include "sim/loader/elf_section.h"
#include "sim/loader/library.h"

namespace velko::sim {

LibraryResult OpenLibrary(const std::string& path) {
  LibraryResult result;
  // RTLD_NOW: a module with an unresolved symbol is refused here, not mid-render.
  result.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (result.library == nullptr) {
    const char* why = dlerror();
    result.error = why != nullptr ? why : "dlopen failed";
  }
  return result;
}

void* FindLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

ResourceResult ReadPropertyResource(const std::string& path) {
  ResourceResult result;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    result.error = "cannot read " + path;
    return result;
  }
  std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) bytes[i] = static_cast<std::byte>(raw[i]);

  ElfSectionResult section = ReadElfSection(bytes, ".ZOKL");
  result.loadable = section.isElf;
  result.found = section.found;
  result.bytes = std::move(section.data);
  result.error = std::move(section.error);
  return result;
}

}  // namespace velko::sim

#endif
