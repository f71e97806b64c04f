// The platform's side of loading a module: the file opened once, its property
// resource and headers read from that opening, and the library loaded from the
// very same file, so the file that is checked is the file that is loaded. This
// is the one place that knows the platform: Linux reads ELF and loads through
// the descriptor with dlopen; Windows reads the PE file through a handle that
// forbids writing and deleting while it is open, and loads it with LoadLibrary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/loader/file_bytes.h"

namespace velko::sim {

// A property resource is a few hundred bytes; a larger one is refused unread.
inline constexpr uint64_t MaxPropertyResourceBytes = 64 * 1024;

struct ModuleFile {
  intptr_t handle = -1;  // the descriptor, or the Windows handle's value; -1: not open
  FileBytes bytes;       // reads through the handle
  std::string error;     // why it could not be opened, when handle is -1
};
// Opens path for reading as it names it: a name without a slash is the file in
// the current folder, never one found on a search path.
ModuleFile OpenModuleFile(const std::string& path);
void CloseModuleFile(ModuleFile& file);

// Empty when the system loader can be given the file: the headers it trusts
// were checked against the file; otherwise what is wrong.
std::string CheckLoadableFile(const FileBytes& file);

struct ResourceResult {
  bool loadable = false;         // the file is a module of this platform's format
  bool found = false;            // the property resource is present
  std::vector<std::byte> bytes;  // its contents
  std::string error;
};
// Reads the property resource from the module file without running its code.
ResourceResult ReadPropertyResource(const FileBytes& file);

struct LibraryResult {
  void* library = nullptr;
  std::string error;  // the loader's own explanation when library is null
};
// Loads the opened file (path only names it in messages), with every symbol
// resolved at once and none made global.
LibraryResult OpenLibrary(const ModuleFile& file, const std::string& path);
void* FindLibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

}  // namespace velko::sim
