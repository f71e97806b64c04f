// Linux: the property resource as the ELF section ".ZOKL", the program headers
// checked, and dlopen through the descriptor's /proc/self/fd path.
#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/loader/elf_section.h"
#include "sim/loader/library.h"

namespace velko::sim {
namespace {

int DescriptorOf(const ModuleFile& file) { return static_cast<int>(file.handle); }

bool ReadAt(int descriptor, uint64_t offset, std::span<std::byte> into) {
  size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = pread(descriptor, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string DescriptorPath(const ModuleFile& file) { return "/proc/self/fd/" + std::to_string(file.handle); }

}  // namespace

ModuleFile OpenModuleFile(const std::string& path) {
  ModuleFile file;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    file.error = errno == ENOENT || errno == ENOTDIR ? "no such file: " + path
                                                     : "cannot open " + path + ": " + std::strerror(errno);
    return file;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    file.error = "no such file: " + path + " (not a regular file)";
    return file;
  }
  file.handle = descriptor;
  file.bytes.size = static_cast<uint64_t>(status.st_size);
  file.bytes.read = [descriptor](uint64_t offset, std::span<std::byte> into) {
    return ReadAt(descriptor, offset, into);
  };
  return file;
}

void CloseModuleFile(ModuleFile& file) {
  if (file.handle >= 0) close(DescriptorOf(file));
  file.handle = -1;
  file.bytes = {};
}

std::string CheckLoadableFile(const FileBytes& file) { return CheckElfProgramHeaders(file); }

ResourceResult ReadPropertyResource(const FileBytes& file) {
  ResourceResult result;
  ElfSectionResult section = ReadElfSection(file, ".ZOKL", MaxPropertyResourceBytes);
  result.loadable = section.isElf;
  result.found = section.found;
  result.bytes = std::move(section.data);
  result.error = std::move(section.error);
  return result;
}

LibraryResult OpenLibrary(const ModuleFile& file, const std::string& path) {
  LibraryResult result;
  // The descriptor's path names the opened file itself: no search path, and no
  // other file that may have taken the name since.
  const std::string opened = DescriptorPath(file);
  // RTLD_NOW: a module with an unresolved symbol is refused here, not mid-render.
  result.library = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (result.library == nullptr) {
    const char* why = dlerror();
    result.error = why != nullptr ? why : "dlopen failed";
    if (result.error.rfind(opened, 0) == 0) result.error.replace(0, opened.size(), path);
  }
  return result;
}

void* FindLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace velko::sim

#endif
