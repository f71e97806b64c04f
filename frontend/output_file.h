// Output written beside its final name and renamed into place only when
// complete, so a failed run never leaves a half-written file under that name.
#pragma once

#include <string>

namespace velko::frontend {

// A temporary file in the destination's folder, keeping the destination's
// extension so writers that choose a format by extension pick the right one.
// Removed on destruction unless committed.
struct PendingOutput {
  std::string finalPath;
  std::string temporaryPath;
  bool committed = false;
  int partialSlot = -1;  // where the interrupt handler finds the temporary name

  explicit PendingOutput(std::string destination);  // throws UsageError if the folder is not writable
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();
};

// Renames the temporary file to the final name; throws UsageError on failure.
void CommitOutput(PendingOutput& pending);

// On SIGINT, SIGTERM or SIGHUP, removes the temporary files being written and
// then dies of the signal as it would have. Call once, before any output.
void RemovePartialOutputsOnInterrupt();

// Throws UsageError unless a file can be created in the folder of path.
void RequireWritableFolder(const std::string& path);

}  // namespace velko::frontend
