// The one way velko-apply writes a file. Each output is written to a
// temporary file beside its final name, every write checked, synced and
// renamed into place only when complete, so a failed or killed run never
// leaves a half-written file under the user's name. A lock beside the output
// keeps two runs from writing it at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velko::frontend {

// An output being written. The temporary file is named
// ".<start of the name>.velko-apply-<process>-<serial>.partial[.<video extension>]":
// short enough beside any name the file system allows, and saying whose it is,
// so a later run can tell a dead run's leftovers from a live one's (the
// writer holds a lock on it while it lives). Removed on destruction unless
// committed.
struct OutputFile {
  std::string requestedPath;  // as the user gave it, for messages
  std::string finalPath;      // a symlink's target: the link itself stays
  std::string temporaryPath;
  int descriptor = -1;              // open for reading and writing, locked
  mode_t mode = 0644;               // an existing output's own, else the usual for a new file
  std::atomic<int> firstError = 0;  // errno of the first failed write; later writes are dropped
  bool synced = false;
  bool committed = false;
  int partialSlot = -1;  // where the interrupt handler finds the temporary name

  // Throws UsageError when the folder does not take a new file.
  explicit OutputFile(const std::string& destination);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

// Writes at offset; a failure is kept in firstError (and reported by
// CommitOutput) so that encoders which ignore a failed write cannot hide it.
// Returns false once a write has failed.
bool WriteOutputAt(OutputFile& output, const void* bytes, size_t count, int64_t offset);

// Syncs the file's bytes to the disk; throws UsageError naming the output,
// with the system's reason ("No space left on device"), when any byte did not
// reach it. Writers of several files call it on their own threads, so that
// syncs overlap and only the renames go in turn.
void SyncOutput(OutputFile& output);

// Syncs the file unless SyncOutput did, closes it and renames it into place
// (then syncs the folder); throws as SyncOutput does.
void CommitOutput(OutputFile& output);

// CommitOutput in two steps, for a writer of many files: PlaceOutput syncs
// the file unless SyncOutput did, closes it and renames it into place;
// SyncFolderOf then makes the name last, and one sync of a folder covers
// every name placed in it before. Both throw as SyncOutput does.
void PlaceOutput(OutputFile& output);
void SyncFolderOf(const OutputFile& output);
// The folder whose sync SyncFolderOf makes ("." for a bare name).
std::string OutputFolder(const OutputFile& output);

// Held for the whole run on frames first..last of an output (a still or a
// video is frame 0): throws UsageError when another live run is writing any of
// them. The lock file ".velko-apply-<hash>.lock" sits beside the output, one
// for a whole sequence, so runs on parts of it (a render farm's tasks) may
// share it; the last one out removes it.
struct OutputLock {
  std::string path;
  int descriptor = -1;
  int partialSlot = -1;  // the interrupt handler removes the lock file too
  OutputLock(const std::string& output, int64_t first, int64_t last);
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;
  ~OutputLock();
};

// Removes the temporary and lock files that runs which died left in the
// folder of path (their process is gone and nothing holds their lock); says on
// stderr what it removed.
void RemoveStaleTemporaryFiles(const std::string& path);

// Temporary files this run could not remove (a folder that turned read-only):
// the error message names them.
std::vector<std::string> TemporaryFilesLeftBehind();

// On SIGINT, SIGTERM or SIGHUP, removes the temporary files being written and
// then dies of the signal as it would have. Call once, before any output.
void RemovePartialOutputsOnInterrupt();

// Throws UsageError unless a file can be created in the folder of path.
void RequireWritableFolder(const std::string& path);
// Whether the folder a file of path goes to (through a link) is there, of
// whatever kind: false only when nothing of that name is.
bool OutputFolderIsThere(const std::string& path);

// The file a name leads to: a symlink's target, followed to its end (the
// target need not exist yet); the name itself otherwise.
std::string ResolvedOutputPath(const std::string& path);

}  // namespace velko::frontend
