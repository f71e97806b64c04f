#include "frontend/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

// mkstemps makes files only the owner may read; the output gets the usual mode.
mode_t NewFileMode() {
  static const mode_t mode = [] {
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

// Temporary files in the making, for the interrupt handler: fixed slots, so the
// handler reads them without taking a lock or touching the heap.
struct PartialFileSlot {
  std::atomic<bool> claimed{false};  // taken by a writer thread
  std::atomic<bool> named{false};    // path is complete: the handler may use it
  char path[4096];
};
PartialFileSlot partialFiles[16];
static_assert(std::atomic<bool>::is_always_lock_free);

// -1 when every slot is taken or the name is too long: the file then merely
// outlives an interrupt.
int RememberPartialFile(const std::string& path) {
  if (path.size() >= sizeof partialFiles[0].path) return -1;
  for (int slot = 0; slot < static_cast<int>(std::size(partialFiles)); ++slot) {
    PartialFileSlot& entry = partialFiles[slot];
    bool expected = false;
    if (!entry.claimed.compare_exchange_strong(expected, true)) continue;
    std::memcpy(entry.path, path.c_str(), path.size() + 1);
    entry.named.store(true);
    return slot;
  }
  return -1;
}

void ForgetPartialFile(int slot) {
  if (slot < 0) return;
  partialFiles[slot].named.store(false);
  partialFiles[slot].claimed.store(false);
}

extern "C" void RemovePartialFilesAndStop(int signalNumber) {
  for (PartialFileSlot& entry : partialFiles) {
    if (entry.named.load()) unlink(entry.path);
  }
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

void RemovePartialOutputsOnInterrupt() {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) std::signal(signalNumber, RemovePartialFilesAndStop);
}

PendingOutput::PendingOutput(std::string destination) : finalPath(std::move(destination)) {
  const std::filesystem::path destinationPath(finalPath);
  const std::string extension = destinationPath.extension().string();
  std::string name = FolderOf(finalPath) + "/." + destinationPath.stem().string() + ".partial-XXXXXX" + extension;
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int descriptor = mkstemps(buffer.data(), static_cast<int>(extension.size()));
  if (descriptor < 0) {
    throw UsageError("cannot write to folder \"" + FolderOf(finalPath) + "\": " + std::strerror(errno));
  }
  fchmod(descriptor, NewFileMode());
  close(descriptor);
  temporaryPath = buffer.data();
  partialSlot = RememberPartialFile(temporaryPath);
}

PendingOutput::~PendingOutput() {
  if (!committed) std::remove(temporaryPath.c_str());
  ForgetPartialFile(partialSlot);
}

void CommitOutput(PendingOutput& pending) {
  if (std::rename(pending.temporaryPath.c_str(), pending.finalPath.c_str()) != 0) {
    throw UsageError("cannot write \"" + pending.finalPath + "\": " + std::strerror(errno));
  }
  pending.committed = true;
  ForgetPartialFile(pending.partialSlot);
  pending.partialSlot = -1;
}

void RequireWritableFolder(const std::string& path) { PendingOutput probe(path); }

}  // namespace velko::frontend
