/*
 * Runs helper programs with fork and execve, each joined to the caller by one pipe, and turns
 * their failures into UsageError. StartChild fills a ChildProcess with the pid, our pipe end and a
 * scratch file for stderr. The caller then reads or writes the pipe and ends with FinishChild,
 * which waits and quotes the last stderr line on failure, or with StopChild, which kills. Our pipe
 * end is closed before waiting, in the destructor too: a child still reading its stdin would
 * otherwise never see the end of it.
 */
#include "frontend/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "frontend/text_parse.h"

extern char** environ;

namespace velko::frontend {
namespace {

// An unnamed scratch file for the child's stderr.
int OpenScratchFile() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return -1;
  std::string name = (folder / "velko-apply-log-XXXXXX").string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int descriptor = mkostemp(buffer.data(), O_CLOEXEC);
  // The name goes at once while the open descriptors keep the file alive, so its storage is freed
  // when the last of them closes, however the processes end.
  if (descriptor >= 0) unlink(buffer.data());
  return descriptor;
}

std::string LastLine(int descriptor) {
  std::string text;
  // The child's stderr is a duplicate of this descriptor and shares its offset, which stands after
  // the last byte written, hence the rewind.
  if (descriptor < 0 || lseek(descriptor, 0, SEEK_SET) < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = read(descriptor, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
    // Only the tail matters here, so a chatty child costs bounded memory; a last line longer than
    // the 4096 bytes kept may lose its start.
    if (text.size() > 65536) text.erase(0, text.size() - 4096);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t lineStart = text.find_last_of('\n');
  return lineStart == std::string::npos ? text : text.substr(lineStart + 1);
}

// The program's file as execvp would find it on PATH; empty when there is none.
std::string ProgramPath(const std::string& program) {
  // A name with a slash is not searched for; if it cannot be run, execve fails and StartChild
  // learns of it through the report pipe.
  if (program.find('/') != std::string::npos) return program;
  const char* searchPath = std::getenv("PATH");
  for (std::string_view folder : SplitAt(searchPath ? searchPath : "/usr/bin:/bin", ':')) {
    const std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int WaitFor(pid_t pid) {
  int status = 0;
  // Only an interrupted wait is repeated, so that a signal does not leave the child unreaped;
  // another failure gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // The pipe goes first so that a child waiting on it can end. Nothing is killed here: the wait
  // lasts until the child ends by itself.
  if (pipe >= 0) close(pipe);
  if (pid > 0) WaitFor(pid);
  if (errorLog >= 0) close(errorLog);
}

void StartChild(ChildProcess& child, const std::vector<std::string>& arguments, PipeEnd end) {
  child.program = arguments.front();
  // Everything the child needs is made before fork: after it, a threaded
  // process may only make calls that take no locks.
  const std::string path = ProgramPath(child.program);
  if (path.empty()) throw UsageError("cannot start " + child.program + ": " + std::strerror(ENOENT));
  std::vector<char*> argv;
  // The pointers borrow the strings of arguments, which must stay unchanged until the fork has
  // given the child its own copy.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int ends[2];
  int report[2];  // the child's exec failure, if any; closed by a successful exec
  // Close-on-exec keeps these ends out of other programs started meanwhile, whose copies would
  // hold the stream open. The copies dup2 makes below do not inherit the flag, so the child keeps
  // its standard streams.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw UsageError("cannot start " + child.program + ": " + std::strerror(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    close(ends[0]);
    close(ends[1]);
    throw UsageError("cannot start " + child.program + ": " + std::strerror(errno));
  }
  child.errorLog = OpenScratchFile();
  const int childEnd = end == PipeEnd::ChildWrites ? ends[1] : ends[0];
  const int ourEnd = end == PipeEnd::ChildWrites ? ends[0] : ends[1];
  // A child that only writes gets an empty stdin, so it cannot take input meant for the tool. If
  // the open fails, the tool's own stdin is inherited.
  const int nullInput = end == PipeEnd::ChildWrites ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child dies with the tool, even when the tool is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died between fork and prctl sends no death signal any more; the changed parent
    // pid gives that away.
    if (getppid() != parent) _exit(127);
    // No signal blocked, whatever the forking thread blocks (a server that
    // waits for SIGTERM on a thread of its own blocks it everywhere).
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    if (dup2(childEnd, end == PipeEnd::ChildWrites ? STDOUT_FILENO : STDIN_FILENO) < 0) _exit(127);
    if (nullInput >= 0 && dup2(nullInput, STDIN_FILENO) < 0) _exit(127);
    if (child.errorLog >= 0 && dup2(child.errorLog, STDERR_FILENO) < 0) _exit(127);
    execve(path.c_str(), argv.data(), environ);
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  const int forkError = errno;
  // Our copies of the child's ends must go before any reading: while one is open, neither the
  // report pipe nor the child's stdout would come to an end.
  close(childEnd);
  close(report[1]);
  if (nullInput >= 0) close(nullInput);
  int execError = 0;
  // This blocks until the child execs or fails to. A successful exec closes the report pipe,
  // giving 0 bytes; a failed one delivers its errno first.
  const bool started = pid > 0 && ReadUpTo(report[0], reinterpret_cast<std::byte*>(&execError), sizeof execError) == 0;
  close(report[0]);
  if (!started) {
    close(ourEnd);
    if (pid > 0) WaitFor(pid);
    throw UsageError("cannot start " + child.program + ": " + std::strerror(pid > 0 ? execError : forkError));
  }
  // Set only on success: after a throw, pid and pipe are still as the caller passed them, and the
  // destructor closes the log.
  child.pid = pid;
  child.pipe = ourEnd;
}

void FinishChild(ChildProcess& child) {
  if (child.pipe >= 0) close(child.pipe);
  child.pipe = -1;
  const int status = WaitFor(child.pid);
  child.pid = -1;
  // Death by a signal counts as failure, and so does WaitFor's -1, whose set low bits do not read
  // as a normal exit.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string reason = LastLine(child.errorLog);
  throw UsageError(child.program + " failed" + (reason.empty() ? std::string() : ": " + reason));
}

void StopChild(ChildProcess& child) {
  if (child.pid > 0) kill(child.pid, SIGKILL);
  if (child.pipe >= 0) close(child.pipe);
  child.pipe = -1;
  if (child.pid > 0) WaitFor(child.pid);
  // With the pid forgotten, a second StopChild or the destructor neither signals nor waits for a
  // number the system may have given to another process.
  child.pid = -1;
  if (child.errorLog >= 0) close(child.errorLog);
  child.errorLog = -1;
}

std::string LastErrorLine(const ChildProcess& child) { return LastLine(child.errorLog); }

std::string ErrorLineHolding(const ChildProcess& child, std::string_view text) {
  if (child.errorLog < 0 || lseek(child.errorLog, 0, SEEK_SET) < 0) return {};
  std::string log;
  char chunk[4096];
  for (ssize_t got; (got = read(child.errorLog, chunk, sizeof chunk)) > 0;) log.append(chunk, static_cast<size_t>(got));
  const size_t found = log.find(text);
  if (found == std::string::npos) return {};
  const size_t lineStart = log.rfind('\n', found);
  const size_t lineEnd = log.find('\n', found);
  // For a match on the first line lineStart is npos, and npos + 1 wraps to 0, so the length still
  // comes out right.
  return log.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                    lineEnd == std::string::npos ? std::string::npos : lineEnd - (lineStart + 1));
}

std::string CaptureOutput(const std::vector<std::string>& arguments) {
  ChildProcess child;
  StartChild(child, arguments, PipeEnd::ChildWrites);
  return CaptureOutput(child);
}

std::string CaptureOutput(ChildProcess& child) {
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(child.pipe, chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  // Waiting comes after the stream's end: a child blocked on a full pipe would never exit.
  FinishChild(child);
  return text;
}

size_t ReadUpTo(int descriptor, std::byte* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = read(descriptor, data + done, count - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

bool WriteAll(int descriptor, const std::byte* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t put = write(descriptor, data + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace velko::frontend
