// Windows: LoadLibrary and GetProcAddress, and the property resource found with
// FindResource in a data-only mapping of the DLL, so no module code runs first.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/loader/library.h"

namespace velko::sim {
namespace {

constexpr wchar_t PropertyResourceType[] = L"ZOKL";
constexpr uintptr_t PropertyResourceId = 16000;
constexpr WORD NeutralLanguage = 0;  // LANG_NEUTRAL, SUBLANG_NEUTRAL

// Paths are UTF-8 on every platform; the wide API takes any file name.
std::wstring WidePath(const std::string& path) {
  if (path.empty()) return {};
  const auto length = static_cast<int>(path.size());
  const int wideLength = MultiByteToWideChar(CP_UTF8, 0, path.data(), length, nullptr, 0);
  if (wideLength <= 0) return {};
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), length, wide.data(), wideLength);
  return wide;
}

std::string SystemErrorText(const char* operation, DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = std::string(operation) + " failed with error " + std::to_string(code);
  if (length > 0 && text != nullptr) {
    std::string explanation(text, length);
    while (!explanation.empty() &&
           (explanation.back() == '\n' || explanation.back() == '\r' || explanation.back() == ' ')) {
      explanation.pop_back();
    }
    message += ": " + explanation;
  }
  if (text != nullptr) LocalFree(text);
  return message;
}

LPCWSTR ResourceId(uintptr_t id) { return reinterpret_cast<LPCWSTR>(id); }

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
  reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
  return TRUE;
}

// The resource as the host looks it up, required to exist once, language neutral.
void ReadResourceFrom(HMODULE image, ResourceResult& result) {
  std::vector<WORD> languages;
  EnumResourceLanguagesW(image, PropertyResourceType, ResourceId(PropertyResourceId), CollectLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  HRSRC resource = FindResourceW(image, ResourceId(PropertyResourceId), PropertyResourceType);
  if (resource == nullptr || languages.empty()) {
    result.error = "no resource \"ZOKL\" 16000";
    return;
  }
  if (languages.size() != 1 || languages.front() != NeutralLanguage) {
    result.error = "resource \"ZOKL\" 16000 is not language neutral (language " + std::to_string(languages.front()) +
                   ", " + std::to_string(languages.size()) + " in all)";
    return;
  }
  const DWORD size = SizeofResource(image, resource);
  HGLOBAL loaded = LoadResource(image, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    result.error = SystemErrorText("LoadResource", GetLastError());
    return;
  }
  result.found = true;
  result.bytes.resize(size);
  std::memcpy(result.bytes.data(), data, size);
}

}  // namespace

LibraryResult OpenLibrary(const std::string& path) {
  LibraryResult result;
  // Dependencies beside the module are found as they would be for the host.
  HMODULE library = LoadLibraryExW(WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    result.error = SystemErrorText("LoadLibrary", GetLastError());
  }
  result.library = library;
  return result;
}

void* FindLibrarySymbol(void* library, const char* name) {
  // The loader hands back a function address; the caller knows its type.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

ResourceResult ReadPropertyResource(const std::string& path) {
  ResourceResult result;
  HMODULE image =
      LoadLibraryExW(WidePath(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) {
    result.error = SystemErrorText("LoadLibraryEx as data file", GetLastError());
    return result;
  }
  result.loadable = true;
  ReadResourceFrom(image, result);
  FreeLibrary(image);
  return result;
}

}  // namespace velko::sim

#endif
