#include "frontend/picture_library.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

// Where the library may be: beside the program (a build), in ../lib/velko/
// beside an installed one, and where this build put it.
std::vector<std::filesystem::path> PlacesToLook() {
  std::vector<std::filesystem::path> places;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    places.push_back(program.parent_path() / pictureLibraryName);
    places.push_back(program.parent_path().parent_path() / VELKO_INSTALLED_LIBRARY_FOLDER / pictureLibraryName);
  }
  places.emplace_back(VELKO_BUILT_PICTURE_LIBRARY);
  return places;
}

struct Loaded {
  const PictureCalls* calls = nullptr;
  std::string failure;  // why it could not be loaded
};

Loaded Load() {
  std::string tried;
  for (const std::filesystem::path& place : PlacesToLook()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(place, error)) {
      tried += (tried.empty() ? "" : ", ") + place.string();
      continue;
    }
    // Kept open for the life of the process: its readers hold threads and
    // state that must not be unloaded under them.
    void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return {nullptr, "cannot load the picture library " + place.string() + ": " + (why != nullptr ? why : "")};
    }
    using Entry = const PictureCalls* (*)();
    auto* const entry = reinterpret_cast<Entry>(dlsym(handle, pictureCallsSymbol));
    const PictureCalls* calls = entry != nullptr ? entry() : nullptr;
    if (calls == nullptr) {
      return {nullptr, "the picture library " + place.string() + " has no " + pictureCallsSymbol};
    }
    if (calls->version != pictureCallsVersion) {
      return {nullptr, "the picture library " + place.string() + " is of another version of the tool (" +
                           std::to_string(calls->version) + ", not " + std::to_string(pictureCallsVersion) + ")"};
    }
    return {calls, {}};
  }
  return {nullptr, "the picture library " + std::string(pictureLibraryName) + " is missing (looked for " + tried + ")"};
}

std::once_flag loadOnce;
Loaded loaded;
std::atomic<bool> loadedOnce = false;

}  // namespace

const PictureCalls& PictureLibrary(const std::string& purpose) {
  std::call_once(loadOnce, [] {
    loaded = Load();
    loadedOnce = true;
  });
  if (loaded.calls == nullptr) {
    throw UsageError((purpose.empty() ? std::string() : purpose + ": ") + loaded.failure);
  }
  return *loaded.calls;
}

bool PictureLibraryLoaded() { return loadedOnce && loaded.calls != nullptr; }

}  // namespace velko::frontend
