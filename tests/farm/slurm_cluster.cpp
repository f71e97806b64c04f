/*
 * Brings up a private one-node Slurm cluster in a temporary folder and tears it down again. Start
 * writes the munge key and slurm.conf, exports SLURM_CONF, forks a watcher, launches the daemons
 * and polls sinfo until the node is idle. The folder ties the parts together: its pid files tell
 * StopDaemons what to stop, and the path of its slurm.conf marks processes that belong to this
 * cluster. Stop and the watcher both clean up through StopDaemons, and the pipe between them
 * decides whether the watcher has to act.
 */
#include "tests/farm/slurm_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "farm/process.h"

extern char** environ;

namespace velko::farm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Daemon {
  const char* name;     // as /proc/PID/comm shows it
  const char* pidFile;  // in the cluster folder
};
// Stopped in this order: the node first, munge (which both others need) last.
constexpr Daemon daemons[] = {{"slurmd", "slurmd.pid"}, {"slurmctld", "slurmctld.pid"}, {"munged", "munge/munged.pid"}};

// Searches PATH first, then the system folders, as an ordinary PATH may lack the sbin ones. An
// empty result means no executable was found.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin";
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A missing or unreadable file gives an empty string. Runs relies on this: a process that has gone
// has no comm text, so its name does not match.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before chmod, which sets the exact mode whatever the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// Loopback ports nobody listens on now; both held open until both are known.
std::vector<int> FreePorts(int count) {
  std::vector<int> sockets, ports;
  for (int index = 0; index < count; ++index) {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel pick a free one and getsockname reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A failure still fills its place, so the result has count entries and Start can index both
      // ports.
      ports.push_back(0);
    } else {
      ports.push_back(ntohs(address.sin_port));
    }
    sockets.push_back(descriptor);
  }
  for (const int descriptor : sockets) {
    if (descriptor >= 0) close(descriptor);
  }
  return ports;
}

// Runs a daemon's launcher, which forks the daemon and returns; output to log.
bool Launch(const std::vector<std::string>& arguments, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in order: stdout must already be the log when stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument must be a full path, as FindProgram
  // gives. Passing environ hands SLURM_CONF down to the daemons, the mark that KillLeftovers looks
  // for.
  const int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t PidFromFile(const std::string& path) {
  long pid = 0;
  std::ifstream(path) >> pid;
  // A missing file or one without a number gives -1, which StopProcess ignores and which spares no
  // process in KillLeftovers.
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// The process is alive (not a zombie) and runs the named program.
bool Runs(pid_t pid, const std::string& name) {
  std::string comm = FileText("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // The kernel cuts comm to 15 characters, so the expected name is cut the same way.
  if (comm != name.substr(0, 15)) return false;
  const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the last is sought. In
  // "42 (slurmd) S 1" the state letter S is two places after it.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void StopProcess(pid_t pid, const std::string& name) {
  // The name is checked as well as the number, because a stale pid file may name a pid since
  // reused by another program.
  if (pid <= 0 || !Runs(pid, name)) return;
  kill(pid, SIGTERM);
  // Allows about ten seconds (100 waits of 100 ms) for a clean exit before SIGKILL.
  for (int wait = 0; wait < 100 && Runs(pid, name); ++wait) std::this_thread::sleep_for(100ms);
  if (Runs(pid, name)) kill(pid, SIGKILL);
}

// One pass over the processes; true when it killed any.
bool KillLeftoversOnce(const std::string& configuration, pid_t spared) {
  bool killed = false;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid() || pid == spared) continue;
    std::string environment = FileText("/proc/" + name + "/environ");
    for (char& character : environment) {
      if (character == '\0') character = '\n';
    }
    // Entries in environ end with NUL, now newlines. The added leading newline lets the first
    // entry match too, and the closing one demands the whole value, so a longer path with the same
    // beginning does not match.
    if (("\n" + environment).find("\nSLURM_CONF=" + configuration + "\n") != std::string::npos) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  return killed;
}

// Whatever still runs with this cluster's configuration in its environment:
// job steps and their programs left by a slurmd that is gone. Passes repeat
// until one finds nothing, for children started while a pass ran.
void KillLeftovers(const std::string& configuration, pid_t spared) {
  for (int pass = 0; pass < 50 && KillLeftoversOnce(configuration, spared); ++pass) std::this_thread::sleep_for(100ms);
}

void StopDaemons(const std::string& folder) {
  for (const Daemon& daemon : daemons) {
    const pid_t pid = PidFromFile(folder + "/" + daemon.pidFile);
    // munged inherited SLURM_CONF as well, so it is spared here and then stopped by its pid file.
    // By this turn slurmd and slurmctld have been dealt with.
    if (std::string(daemon.name) == "munged") KillLeftovers(folder + "/slurm.conf", pid);
    StopProcess(pid, daemon.name);
  }
}

// A process of its own session that outlives us: when our end of the pipe
// closes without the all-clear byte (we crashed or were killed), it stops
// the daemons. The pipe is close-on-exec, so no child of ours holds it.
int StartWatcher(const std::string& folder) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // While the child held its own copy of the write end, read would never see the end of the
    // pipe.
    close(ends[1]);
    char allClear = 0;
    const ssize_t got = read(ends[0], &allClear, 1);
    if (got != 1) {
      StopDaemons(folder);
      std::error_code error;
      fs::remove_all(folder, error);
    }
    // Leaves without running the exit handlers and static destructors copied from the parent.
    _exit(0);
  }
  close(ends[0]);
  return pid > 0 ? ends[1] : -1;
}

// The write end of the watcher's pipe, set by Start and used up by Stop; -1 when there is no
// watcher.
int watcher = -1;

}  // namespace

// Created on the first call and shared by all callers, so Start and Stop act on the same folder.
SlurmCluster& Cluster() {
  static SlurmCluster cluster;
  return cluster;
}

void SlurmCluster::Start() {
  if (geteuid() != 0) {
    unavailable = "the Slurm tests need root (slurmd starts the jobs as their users); not started";
    return;
  }
  for (const char* program : {"munged", "slurmctld", "slurmd", "sinfo", "sbatch", "squeue", "scancel", "ffmpeg"}) {
    if (FindProgram(program).empty()) {
      unavailable = std::string(program) + " is not installed (scripts/deps.sh installs slurm-wlm and munge)";
      return;
    }
  }
  char name[] = "/tmp/velko-slurm-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    failure = "cannot make a folder for the cluster";
    return;
  }
  folder = name;
  // munged wants its socket's folders open to all, and its key for root alone.
  chmod(folder.c_str(), 0755);
  for (const char* sub : {"munge", "state", "spool", "log"}) fs::create_directory(folder + "/" + sub);
  chmod((folder + "/munge").c_str(), 0755);
  std::string key(1024, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), static_cast<std::streamsize>(key.size()));
  WriteFile(folder + "/munge/munge.key", key, 0600);

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string node = host;
  // Cuts the host name at its first dot: "build7.lan" becomes "build7", and a name without a dot
  // stays whole.
  node = node.substr(0, node.find('.'));
  const std::vector<int> ports = FreePorts(2);
  // hardware_concurrency may return 0 when the count is unknown, and the node needs at least one
  // CPU.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string configuration = folder + "/slurm.conf";
  std::string text;
  text += "ClusterName=velkotest\n";
  text += "SlurmctldHost=" + node + "(127.0.0.1)\n";
  text += "SlurmctldPort=" + std::to_string(ports[0]) + "\nSlurmdPort=" + std::to_string(ports[1]) + "\n";
  text += "SlurmUser=root\nSlurmdUser=root\n";
  text += "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" + folder + "/munge/munge.socket\n";
  text += "StateSaveLocation=" + folder + "/state\nSlurmdSpoolDir=" + folder + "/spool\n";
  text += "SlurmctldPidFile=" + folder + "/slurmctld.pid\nSlurmdPidFile=" + folder + "/slurmd.pid\n";
  text += "SlurmctldLogFile=" + folder + "/log/slurmctld.log\nSlurmdLogFile=" + folder + "/log/slurmd.log\n";
  // No cgroups: processes are tracked by their parents, tasks are not bound.
  text += "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n";
  text += "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nSchedulerType=sched/builtin\n";
  text += "AccountingStorageType=accounting_storage/none\nJobAcctGatherType=jobacct_gather/none\n";
  text += "JobCompType=jobcomp/none\nMpiDefault=none\nReturnToService=2\nSlurmdParameters=config_overrides\n";
  text += "MinJobAge=300\nKillWait=5\nInactiveLimit=0\n";
  text += "NodeName=" + node + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(cores) + " State=UNKNOWN\n";
  text += "PartitionName=test Nodes=" + node + " Default=YES MaxTime=INFINITE State=UP\n";
  WriteFile(configuration, text, 0644);
  setenv("SLURM_CONF", configuration.c_str(), 1);

  // Started before the first daemon, so a crash during the launches is covered too.
  watcher = StartWatcher(folder);
  const std::string log = folder + "/log/launch.log";
  const std::string munge = folder + "/munge/";
  // munged comes first because the other two authenticate through its socket; the first launch
  // that fails skips the rest.
  const bool launched = Launch({FindProgram("munged"), "--socket=" + munge + "munge.socket",
                                "--key-file=" + munge + "munge.key", "--pid-file=" + munge + "munged.pid",
                                "--log-file=" + munge + "munged.log", "--seed-file=" + munge + "munged.seed"},
                               log) &&
                        Launch({FindProgram("slurmctld"), "-f", configuration}, log) &&
                        Launch({FindProgram("slurmd"), "-f", configuration}, log);
  // Polls up to 300 times, 100 ms apart, so at least 30 seconds pass before giving up. After a
  // failed launch the loop is skipped.
  for (int wait = 0; launched && wait < 300; ++wait) {
    const RunResult state = Run({"sinfo", "--noheader", "--format=%T"});
    if (state.ok() && state.output.rfind("idle", 0) == 0) return;
    std::this_thread::sleep_for(100ms);
  }
  // The folder and watcher stay in place, so Stop still has to be called after a failure.
  failure = "the cluster did not come up: " + FileText(log) + FileText(folder + "/log/slurmctld.log") +
            FileText(folder + "/log/slurmd.log");
}

void SlurmCluster::Stop() {
  if (folder.empty()) return;
  Run({"scancel", "--user=" + std::to_string(getuid())});
  for (int wait = 0; wait < 150; ++wait) {
    const RunResult queue = Run({"squeue", "--noheader"});
    // A failing squeue ends the wait as well, since a controller that does not answer cannot
    // report an empty queue.
    if (!queue.ok() || queue.output.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  StopDaemons(folder);
  // The all-clear follows StopDaemons: if this process dies while stopping them, the watcher still
  // sees the pipe close and finishes the work.
  if (watcher >= 0) {
    const char allClear = 1;
    if (write(watcher, &allClear, 1) != 1) std::perror("cluster watcher");
    close(watcher);
    watcher = -1;
  }
  std::error_code error;
  fs::remove_all(folder, error);
  // Makes a second Stop return at once.
  folder.clear();
}

}  // namespace velko::farm::testing
