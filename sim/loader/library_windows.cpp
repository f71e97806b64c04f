// Windows: the property resource and the headers read through a handle that
// forbids writing, then LoadLibrary and GetProcAddress on that file.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "sim/loader/library.h"
#include "sim/loader/pe_resource.h"

namespace velko::sim {
namespace {

constexpr char PropertyResourceType[] = "ZOKL";
constexpr uint32_t PropertyResourceId = 16000;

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

HANDLE HandleOf(const ModuleFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

bool ReadAt(HANDLE handle, uint64_t offset, std::span<std::byte> into) {
  size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const auto chunk = static_cast<DWORD>(std::min<size_t>(into.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, into.data() + done, chunk, &got, &at) || got == 0) return false;
    done += got;
  }
  return true;
}

// The file as the path names it from the current folder, never one found on
// the DLL search path.
std::wstring AbsoluteWidePath(const std::string& path) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return wide;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return wide;
  full.resize(written);
  return full;
}

}  // namespace

ModuleFile OpenModuleFile(const std::string& path) {
  ModuleFile file;
  // Others may read the file while it is open, but neither write, rename nor
  // delete it: what is checked stays what LoadLibrary then maps.
  HANDLE handle = CreateFileW(AbsoluteWidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    file.error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                     ? "no such file: " + path
                     : "cannot open " + path + ": " + SystemErrorText("CreateFile", code);
    return file;
  }
  LARGE_INTEGER size{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    CloseHandle(handle);
    file.error = "no such file: " + path + " (not a regular file)";
    return file;
  }
  file.handle = reinterpret_cast<intptr_t>(handle);
  file.bytes.size = static_cast<uint64_t>(size.QuadPart);
  file.bytes.read = [handle](uint64_t offset, std::span<std::byte> into) { return ReadAt(handle, offset, into); };
  return file;
}

void CloseModuleFile(ModuleFile& file) {
  if (file.handle != -1) CloseHandle(HandleOf(file));
  file.handle = -1;
  file.bytes = {};
}

std::string CheckLoadableFile(const FileBytes& file) { return CheckPeHeaders(file); }

ResourceResult ReadPropertyResource(const FileBytes& file) {
  ResourceResult result;
  PeResourceResult resource = ReadPeResource(file, PropertyResourceType, PropertyResourceId, MaxPropertyResourceBytes);
  result.loadable = resource.isPe;
  result.found = resource.found;
  result.bytes = std::move(resource.data);
  result.error = std::move(resource.error);
  return result;
}

LibraryResult OpenLibrary(const ModuleFile&, const std::string& path) {
  LibraryResult result;
  // Called while the file is open without write sharing; dependencies beside
  // the module are found as they would be for the host.
  HMODULE library = LoadLibraryExW(AbsoluteWidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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

}  // namespace velko::sim

#endif
