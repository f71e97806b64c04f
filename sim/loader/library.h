// The platform's dynamic-library loader behind three calls, plus reading the
// module's property resource from the file without loading it. This is the one
// place that knows the platform: a Windows build provides the same functions
// (LoadLibrary, GetProcAddress, FindResource on a data-only mapping).
#pragma once

#include <string>
#include <vector>

#include <cstddef>

namespace velko::sim {

struct LibraryResult {
  void* library = nullptr;
  std::string error;  // the loader's own explanation when library is null
};

// Loads with every symbol resolved at once and none made global.
LibraryResult OpenLibrary(const std::string& path);
void* FindLibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

struct ResourceResult {
  bool loadable = false;         // the file is a module of this platform's format
  bool found = false;            // the property resource is present
  std::vector<std::byte> bytes;  // its contents
  std::string error;
};
// Reads the property resource from the module file without running its code.
ResourceResult ReadPropertyResource(const std::string& path);

}  // namespace velko::sim
