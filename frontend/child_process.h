// Helper programs (ffmpeg, ffprobe) started with an argument vector, never
// through a shell, so file names reach them as single arguments.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velko::frontend {

enum class PipeEnd { ChildWrites, ChildReads };

// A running child with one pipe: its stdout (ChildWrites) or its stdin
// (ChildReads). Its stderr goes to a scratch file so a failure can be reported
// in one line.
struct ChildProcess {
  pid_t pid = -1;
  int pipe = -1;
  int errorLog = -1;
  std::string program;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // closes the pipe and reaps the child if still running
};

// Throws UsageError when the program cannot be started. The child is killed
// when the thread that started it ends (the tool's death included), so start
// children from the main thread.
void StartChild(ChildProcess& child, const std::vector<std::string>& arguments, PipeEnd end);

// Closes our end of the pipe and waits; throws UsageError carrying the child's
// last error line when it failed.
void FinishChild(ChildProcess& child);

// Kills a child still running and reaps it, closing its pipe and log: one
// that is no longer wanted. Does nothing to one never started or finished.
void StopChild(ChildProcess& child);

// The last line the child wrote on stderr (a warning of a run that succeeded).
std::string LastErrorLine(const ChildProcess& child);
// The first line of the child's stderr that holds text; empty when none does.
std::string ErrorLineHolding(const ChildProcess& child, std::string_view text);

// Runs to the end and returns its stdout; throws UsageError when it fails.
std::string CaptureOutput(const std::vector<std::string>& arguments);
// The same of a child started to write (PipeEnd::ChildWrites): its stdout to
// the end, then FinishChild.
std::string CaptureOutput(ChildProcess& child);

// Reads until count bytes or the end of the stream; returns the bytes read.
size_t ReadUpTo(int descriptor, std::byte* data, size_t count);
// Writes all bytes; false when the reader has gone.
bool WriteAll(int descriptor, const std::byte* data, size_t count);

}  // namespace velko::frontend
