// Programs (sbatch, squeue, velko-apply, ffmpeg) started with an argument
// vector, never through a shell, so names with spaces, quotes or '$' reach
// them as single arguments.
#pragma once

#include <string>
#include <vector>

namespace velko::farm {

struct RunOptions {
  std::string folder;       // working folder of the child; empty: ours
  bool echoErrors = false;  // copy the child's stderr to ours as it comes
};

struct RunResult {
  bool started = false;
  int exitCode = -1;   // the child's exit code; -1 when it died of a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // its stdout
  std::string errors;  // its stderr (the last 64 KiB)
  bool ok() const { return started && exitCode == 0; }
  std::string LastErrorLine() const;
};

RunResult Run(const std::vector<std::string>& arguments, const RunOptions& options = {});

// From now on SIGTERM, SIGINT and SIGHUP do not end this process: they are
// passed on to the child Run is waiting for, and remembered.
void ForwardStopSignals();
// The stop signal received since ForwardStopSignals, or 0.
int StopSignalReceived();

// One argument as a POSIX shell reads it back literally, for scripts and messages.
std::string ShellQuoted(const std::string& argument);
// A command line as a shell would read it back, for scripts' comments and logs.
std::string QuotedCommand(const std::vector<std::string>& arguments);

}  // namespace velko::farm
