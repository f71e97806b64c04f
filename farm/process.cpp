/*
 * Starts a program, collects its two output streams through pipes and waits for its end. Run polls
 * both streams together and hands each ready one to Drain, so a child that fills one pipe while
 * the other is silent never blocks. Two globals connect Run with the signal handler: the child
 * being waited for and the last stop signal received. They hold one child, so only one Run may be
 * active at a time. Stop signals are passed on only after ForwardStopSignals was called.
 */
#include "farm/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace velko::farm {
namespace {

volatile std::sig_atomic_t stopSignal = 0;
// -1 stands for no child. The handler tests for a positive pid because kill with -1 would signal
// every process this user may signal.
volatile pid_t runningChild = -1;

extern "C" void ForwardStop(int signalNumber) {
  stopSignal = signalNumber;
  if (runningChild > 0) kill(runningChild, signalNumber);
}

constexpr size_t KeptErrorBytes = 65536;

// Reads what is there; false at the end of the stream.
bool Drain(int descriptor, std::string& into, bool keepTail, bool echo) {
  char chunk[4096];
  const ssize_t got = read(descriptor, chunk, sizeof chunk);
  // An interrupted read leaves the stream open for the next poll; other errors count as its end.
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  const size_t count = static_cast<size_t>(got);
  // A write may take only part of the bytes, hence the loop. If stderr cannot be written, the echo
  // is given up but the text is still kept for the result.
  if (echo) {
    for (size_t done = 0; done < count;) {
      const ssize_t put = write(STDERR_FILENO, chunk + done, count - done);
      if (put <= 0 && errno != EINTR) break;
      if (put > 0) done += static_cast<size_t>(put);
    }
  }
  into.append(chunk, count);
  // Cutting only above 128 KiB, and then down to 64 KiB, means the remaining text is moved about
  // once per 64 KiB read and not on every read. Run makes the final cut.
  if (keepTail && into.size() > 2 * KeptErrorBytes) into.erase(0, into.size() - KeptErrorBytes);
  return true;
}

}  // namespace

// "a\nb\n" gives "b". The line ends at the back go first, otherwise the last line would be the
// empty one after them.
std::string RunResult::LastErrorLine() const {
  std::string text = errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t start = text.find_last_of('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

void ForwardStopSignals() {
  // The flags stay zero, so without SA_RESTART a signal interrupts blocking calls with EINTR. The
  // loops in Run expect that and try again.
  struct sigaction forward {};
  forward.sa_handler = ForwardStop;
  sigemptyset(&forward.sa_mask);
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaction(signalNumber, &forward, nullptr);
}

int StopSignalReceived() { return stopSignal; }

// Does not throw for a program that cannot start: started stays false and errors holds the reason.
// arguments must hold at least the program's name.
RunResult Run(const std::vector<std::string>& arguments, const RunOptions& options) {
  RunResult result;
  int outputPipe[2];
  int errorPipe[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; the copies that dup2 places on its
  // stdout and stderr do not carry the flag and survive.
  if (pipe2(outputPipe, O_CLOEXEC) != 0) {
    result.errors = std::strerror(errno);
    return result;
  }
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    result.errors = std::strerror(errno);
    close(outputPipe[0]);
    close(outputPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its stdin finds the end of the file at once instead of taking input meant
  // for us.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  // The pointers borrow the strings in arguments, which outlive the spawn; the list must end with
  // a null pointer.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int failure = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go, or the reads would never see the end of the streams and
  // the loop below would not finish.
  close(outputPipe[1]);
  close(errorPipe[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (failure != 0) {
    result.errors = "cannot start " + arguments.front() + ": " + std::strerror(failure);
  } else {
    result.started = true;
    runningChild = pid;
    // A stop that came before the child existed still reaches it.
    if (stopSignal != 0) kill(pid, stopSignal);
    pollfd streams[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      // poll skips a negative descriptor. A finished stream left in the list would report its
      // hang-up again and again and keep the loop spinning.
      for (int index = 0; index < 2; ++index)
        streams[index].fd = open[index] ? (index == 0 ? outputPipe[0] : errorPipe[0]) : -1;
      if (poll(streams, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // POLLHUP can arrive without POLLIN, and then only a read returning 0 marks the stream as
      // finished.
      if (open[0] && (streams[0].revents & (POLLIN | POLLHUP | POLLERR)))
        open[0] = Drain(outputPipe[0], result.output, false, false);
      if (open[1] && (streams[1].revents & (POLLIN | POLLHUP | POLLERR)))
        open[1] = Drain(errorPipe[0], result.errors, true, options.echoErrors);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once waited for, the pid may be given to another process, so a later stop must not be sent
    // to it.
    runningChild = -1;
    // Exit code 3 gives exitCode 3 and signal 0; death by SIGTERM leaves exitCode at -1 and sets
    // signal to 15.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  close(outputPipe[0]);
  close(errorPipe[0]);
  if (result.errors.size() > KeptErrorBytes) result.errors.erase(0, result.errors.size() - KeptErrorBytes);
  return result;
}

// Inside single quotes a shell takes everything literally except the quote itself, so that one is
// closed, escaped and reopened: it's becomes 'it'\''s'. An empty argument becomes '' so that it is
// not lost.
std::string ShellQuoted(const std::string& argument) {
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_@%+=:,./-") == std::string::npos;
  if (plain) return argument;
  std::string quoted = "'";
  for (const char character : argument) {
    if (character == '\'') {
      quoted += "'\\''";
    } else {
      quoted += character;
    }
  }
  return quoted + "'";
}

std::string QuotedCommand(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += (text.empty() ? "" : " ") + ShellQuoted(argument);
  return text;
}

}  // namespace velko::farm
