#include "frontend/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "frontend/text_parse.h"

namespace velko::frontend {
namespace {

constexpr std::string_view temporaryMarker = ".velko-apply-";
constexpr std::string_view temporaryEnding = ".partial";
// Bytes of the output's own name kept at the start of a temporary name: the
// rest of the name is at most 50 bytes, well inside the 255 a folder allows.
constexpr size_t keptNameBytes = 100;
// An extension this short stays at the end (ffmpeg picks its format by it).
constexpr size_t keptExtensionBytes = 8;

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

std::string NameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string SystemReason(int error) { return std::strerror(error); }

// The start of a name, cut where a UTF-8 character begins.
std::string NameStart(const std::string& name, size_t most) {
  if (name.size() <= most) return name;
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// A dot and one to seven letters or digits.
bool IsShortExtension(std::string_view text) {
  if (text.size() < 2 || text.size() > keptExtensionBytes || text[0] != '.') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A name's short extension (with its dot), or nothing.
std::string KeptExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !IsShortExtension(std::string_view(name).substr(dot))) return {};
  return name.substr(dot);
}

// Temporary files in the making, for the interrupt handler: fixed slots, so the
// handler reads them without taking a lock or touching the heap.
struct PartialFileSlot {
  std::atomic<bool> claimed{false};  // taken by a writer thread
  std::atomic<bool> named{false};    // path is complete: the handler may use it
  char path[4096];
};
PartialFileSlot partialFiles[128];
static_assert(std::atomic<bool>::is_always_lock_free);

// -1 when every slot is taken or the name is too long: the file then merely
// outlives an interrupt, and the next run removes it. Slots hold the lock
// files and the frames written at once.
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

void ForgetPartialFile(int& slot) {
  if (slot < 0) return;
  partialFiles[slot].named.store(false);
  partialFiles[slot].claimed.store(false);
  slot = -1;
}

// The interrupt handler runs while the other threads go on: a file they are
// creating could appear after it has looked at the slots, and outlive the run.
// So files are created in a section the handler waits for, and that no thread
// enters once it has begun; the interrupts are blocked there, so that the
// handler never waits for the thread it runs on.
std::atomic<int> filesBeingCreated{0};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<int>::is_always_lock_free);

class CreatingFiles {
 public:
  CreatingFiles() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signalNumber);
    pthread_sigmask(SIG_BLOCK, &interrupts, &kept_);
    filesBeingCreated.fetch_add(1);
    if (interrupted.load()) {
      // The run is being stopped: this thread makes nothing more.
      filesBeingCreated.fetch_sub(1);
      for (;;) pause();
    }
  }
  ~CreatingFiles() {
    filesBeingCreated.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &kept_, nullptr);
  }
  CreatingFiles(const CreatingFiles&) = delete;
  CreatingFiles& operator=(const CreatingFiles&) = delete;

 private:
  sigset_t kept_{};
};

extern "C" void RemovePartialFilesAndStop(int signalNumber) {
  interrupted.store(true);
  while (filesBeingCreated.load() != 0) {
    const timespec nap{0, 1000000};
    nanosleep(&nap, nullptr);
  }
  for (PartialFileSlot& entry : partialFiles) {
    if (entry.named.load()) unlink(entry.path);
  }
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

struct LeftBehind {
  std::mutex mutex;
  std::vector<std::string> paths;
};
LeftBehind& FilesLeftBehind() {
  static LeftBehind files;
  return files;
}

// Removes a file of ours; one that cannot be removed is remembered for the report.
void RemoveOrRemember(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
  LeftBehind& left = FilesLeftBehind();
  std::lock_guard lock(left.mutex);
  left.paths.push_back(path);
}

std::string TemporaryPathFor(const std::string& finalPath) {
  static std::atomic<unsigned> serial = 0;
  const std::string name = NameOf(finalPath);
  return FolderOf(finalPath) + "/." + NameStart(name, keptNameBytes) + std::string(temporaryMarker) +
         std::to_string(getpid()) + "-" + std::to_string(++serial) + std::string(temporaryEnding) + KeptExtension(name);
}

// The process that wrote a temporary file, from its name; 0 when the name is not one of ours.
pid_t WriterOfTemporaryName(const std::string& name) {
  const size_t marker = name.rfind(temporaryMarker);
  if (name.empty() || name[0] != '.' || marker == std::string::npos) return 0;
  size_t at = marker + temporaryMarker.size();
  auto digits = [&](uint64_t& value) {
    const size_t start = at;
    value = 0;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && at - start < 10) {
      value = value * 10 + static_cast<uint64_t>(name[at++] - '0');
    }
    return at > start;
  };
  uint64_t pid = 0;
  uint64_t serial = 0;
  if (!digits(pid) || at >= name.size() || name[at++] != '-' || !digits(serial)) return 0;
  if (name.compare(at, temporaryEnding.size(), temporaryEnding) != 0) return 0;
  at += temporaryEnding.size();
  if (at != name.size() && !IsShortExtension(std::string_view(name).substr(at))) return 0;
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return 0;
  return static_cast<pid_t>(pid);
}

bool IsLockName(const std::string& name) {
  constexpr std::string_view ending = ".lock";
  return name.size() == temporaryMarker.size() + 16 + ending.size() && name.rfind(temporaryMarker, 0) == 0 &&
         name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// True when the descriptor's file still has the name: a lock taken on a file
// another run removed meanwhile guards nothing.
bool StillNamed(int descriptor, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(descriptor, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// A write lock on bytes start .. start+length-1 of the file (length 0: to its
// end and beyond).
struct flock WriteLockOn(int64_t start, int64_t length) {
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(start);
  region.l_len = static_cast<off_t>(length);
  return region;
}

// Owned by the open file, so threads and a second lock file descriptor of the
// same run conflict as another run would.
bool LockRegion(int descriptor, int64_t start, int64_t length) {
  struct flock region = WriteLockOn(start, length);
  return fcntl(descriptor, F_OFD_SETLK, &region) == 0;
}

// Why LockRegion failed: 0 when it did not.
int LockRegionError(int descriptor, int64_t start, int64_t length) {
  return LockRegion(descriptor, start, length) ? 0 : errno;
}

// True when what keeps those bytes from us is a hold on the whole file, or
// nothing any more: a run removing the lock file as it ends, or another run's
// look for a stale one, holds it whole for a moment. A live run holds only its
// frames' bytes.
bool HeldWholeForAMoment(int descriptor, int64_t start, int64_t length) {
  struct flock region = WriteLockOn(start, length);
  if (fcntl(descriptor, F_OFD_GETLK, &region) != 0) return false;
  return region.l_type == F_UNLCK || (region.l_start == 0 && region.l_len == 0);
}

uint64_t NameHash(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

}  // namespace

std::string ResolvedOutputPath(const std::string& path) {
  std::string resolved = path;
  // As the system does: at most 40 links in a row.
  for (int link = 0; link < 40; ++link) {
    struct stat status {};
    if (lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return resolved;
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(status.st_size, 255)) + 1);
    const ssize_t length = readlink(resolved.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) return resolved;
    const std::string text(target.data(), static_cast<size_t>(length));
    resolved = !text.empty() && text[0] == '/' ? text : FolderOf(resolved) + "/" + text;
  }
  throw UsageError("cannot write \"" + path + "\": too many levels of symbolic links");
}

void RemovePartialOutputsOnInterrupt() {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) std::signal(signalNumber, RemovePartialFilesAndStop);
}

OutputFile::OutputFile(const std::string& destination)
    : requestedPath(destination), finalPath(ResolvedOutputPath(destination)), mode(NewFileMode()) {
  struct stat existing {};
  const bool exists = stat(finalPath.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (exists) mode = existing.st_mode & 07777;
  temporaryPath = TemporaryPathFor(finalPath);
  const CreatingFiles creating;
  // Named for the interrupt handler before it exists.
  partialSlot = RememberPartialFile(temporaryPath);
  descriptor = open(temporaryPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    const int error = errno;
    ForgetPartialFile(partialSlot);
    throw UsageError("cannot write to folder \"" + FolderOf(finalPath) + "\": " + SystemReason(error));
  }
  flock(descriptor, LOCK_EX);
  // The output keeps its owner when the run may give it (as root).
  if (exists && geteuid() == 0) (void)!fchown(descriptor, existing.st_uid, existing.st_gid);
  fchmod(descriptor, mode);
}

OutputFile::~OutputFile() {
  if (descriptor >= 0) close(descriptor);
  if (!committed) RemoveOrRemember(temporaryPath);
  ForgetPartialFile(partialSlot);
}

bool WriteOutputAt(OutputFile& output, const void* bytes, size_t count, int64_t offset) {
  const auto* data = static_cast<const std::byte*>(bytes);
  while (count > 0 && output.firstError == 0) {
    const ssize_t put = pwrite(output.descriptor, data, count, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      int none = 0;
      output.firstError.compare_exchange_strong(none, put < 0 ? errno : ENOSPC);
      break;
    }
    data += put;
    count -= static_cast<size_t>(put);
    offset += put;
  }
  return output.firstError == 0;
}

namespace {

[[noreturn]] void ThrowCommitFailure(const OutputFile& output, int error) {
  throw UsageError("cannot write \"" + output.requestedPath + "\": " + SystemReason(error));
}

}  // namespace

void SyncOutput(OutputFile& output) {
  if (output.firstError != 0) ThrowCommitFailure(output, output.firstError);
  if (fsync(output.descriptor) != 0) ThrowCommitFailure(output, errno);
  output.synced = true;
}

void PlaceOutput(OutputFile& output) {
  auto fail = [&](int error) { ThrowCommitFailure(output, error); };
  if (!output.synced) SyncOutput(output);
  const int descriptor = output.descriptor;
  output.descriptor = -1;
  if (close(descriptor) != 0) fail(errno);
  if (std::rename(output.temporaryPath.c_str(), output.finalPath.c_str()) != 0) fail(errno);
  output.committed = true;
  ForgetPartialFile(output.partialSlot);
}

std::string OutputFolder(const OutputFile& output) { return FolderOf(output.finalPath); }

void SyncFolderOf(const OutputFile& output) {
  const int folder = open(OutputFolder(output).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  const int synced = fsync(folder);
  const int error = errno;
  close(folder);
  if (synced != 0 && error != EINVAL) ThrowCommitFailure(output, error);
}

void CommitOutput(OutputFile& output) {
  PlaceOutput(output);
  // The new name must reach the disk too.
  SyncFolderOf(output);
}

OutputLock::OutputLock(const std::string& output, int64_t first, int64_t last) {
  const std::string resolved = ResolvedOutputPath(output);
  const std::string absolute = std::filesystem::absolute(resolved).lexically_normal().string();
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(NameHash(absolute)));
  path = FolderOf(resolved) + "/" + std::string(temporaryMarker) + hash + ".lock";
  const CreatingFiles creating;
  for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
    descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, NewFileMode());
    if (descriptor < 0) {
      throw UsageError("cannot write to folder \"" + FolderOf(resolved) + "\": " + SystemReason(errno));
    }
    int error = LockRegionError(descriptor, first, last - first + 1);
    // A hold on the whole file is let go within moments: waited for, a second at most.
    for (int wait = 0; wait < 1000 && (error == EAGAIN || error == EACCES) &&
                       HeldWholeForAMoment(descriptor, first, last - first + 1);
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      error = LockRegionError(descriptor, first, last - first + 1);
    }
    if (error != 0) {
      close(descriptor);
      descriptor = -1;
      if (error != EAGAIN && error != EACCES)
        throw UsageError("cannot lock \"" + output + "\": " + SystemReason(error));
      throw UsageError("\"" + output + "\" is being written by another velko-apply run" +
                       (first == last
                            ? std::string()
                            : " (frames " + std::to_string(first) + "-" + std::to_string(last) + " or some of them)") +
                       ": wait for it to finish or choose another output");
    }
    // A lock on a file another run removed meanwhile guards nothing: take a new one.
    if (!StillNamed(descriptor, path)) {
      close(descriptor);
      descriptor = -1;
    }
  }
  if (descriptor < 0) throw UsageError("cannot lock \"" + output + "\": its lock file keeps changing");
  partialSlot = RememberPartialFile(path);
}

OutputLock::~OutputLock() {
  if (descriptor < 0) return;
  // Removed only when no other run holds a part of it.
  if (LockRegion(descriptor, 0, 0)) RemoveOrRemember(path);
  ForgetPartialFile(partialSlot);
  close(descriptor);
}

void RemoveStaleTemporaryFiles(const std::string& path) {
  const std::string folder = FolderOf(ResolvedOutputPath(path));
  DIR* listing = opendir(folder.c_str());
  if (!listing) return;
  std::vector<std::string> removed;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const pid_t writer = WriterOfTemporaryName(name);
    const bool lock = IsLockName(name);
    if ((writer == 0 || writer == getpid()) && !lock) continue;
    const std::string file = folder + "/" + name;
    const int descriptor = open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) continue;
    struct stat status {};
    const bool stale = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                       (lock ? LockRegion(descriptor, 0, 0) : flock(descriptor, LOCK_EX | LOCK_NB) == 0) &&
                       StillNamed(descriptor, file) && (lock || ProcessIsGone(writer));
    if (stale && unlink(file.c_str()) == 0 && !lock) removed.push_back(name);
    close(descriptor);
  }
  closedir(listing);
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  std::string names = "\"" + removed.front() + "\"";
  if (removed.size() > 1) names += " and " + std::to_string(removed.size() - 1) + " more";
  std::fprintf(stderr, "velko-apply: removed %zu temporary file%s of runs that died from \"%s\": %s\n", removed.size(),
               removed.size() == 1 ? "" : "s", folder.c_str(), names.c_str());
}

std::vector<std::string> TemporaryFilesLeftBehind() {
  LeftBehind& left = FilesLeftBehind();
  std::lock_guard lock(left.mutex);
  return left.paths;
}

void RequireWritableFolder(const std::string& path) { OutputFile probe(path); }

bool OutputFolderIsThere(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(FolderOf(ResolvedOutputPath(path)), error) || error;
}

}  // namespace velko::frontend
