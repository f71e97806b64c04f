/*
 * Output goes to a hidden temporary file beside its destination. CommitOutput renames it into
 * place once its content is complete; a PendingOutput destroyed uncommitted deletes it, so a
 * failed run leaves an existing destination untouched.
 */
#include "cli/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/text_parse.h"

namespace velko::cli {
namespace {

// mkstemps makes files only the owner may read; the output gets the usual mode.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    // umask can only be read by setting it, so the old mask is put back at once; a mask of 022
    // gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

PendingOutput::PendingOutput(std::string destination) : finalPath(std::move(destination)) {
  const std::filesystem::path destinationPath(finalPath);
  const std::string extension = destinationPath.extension().string();
  // "out/a.png" gives "out/.a.partial-XXXXXX.png"; sharing the folder lets rename work without
  // crossing filesystems.
  std::string name = FolderOf(finalPath) + "/." + destinationPath.stem().string() + ".partial-XXXXXX" + extension;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // The X's are replaced in place, hence the writable, null-terminated buffer.
  const int descriptor = mkstemps(buffer.data(), static_cast<int>(extension.size()));
  if (descriptor < 0) {
    throw UsageError("cannot write to folder \"" + FolderOf(finalPath) + "\": " + std::strerror(errno));
  }
  fchmod(descriptor, NewFileMode());
  close(descriptor);
  temporaryPath = buffer.data();
}

PendingOutput::~PendingOutput() {
  if (!committed) std::remove(temporaryPath.c_str());
}

void CommitOutput(PendingOutput& pending) {
  // On failure committed stays false, so the destructor still removes the temporary file.
  if (std::rename(pending.temporaryPath.c_str(), pending.finalPath.c_str()) != 0) {
    throw UsageError("cannot write \"" + pending.finalPath + "\": " + std::strerror(errno));
  }
  pending.committed = true;
}

// The probe's file is created and deleted within this statement; the destination itself is not
// touched.
void RequireWritableFolder(const std::string& path) { PendingOutput probe(path); }

}  // namespace velko::cli
