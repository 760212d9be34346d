#include "platform/os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qelvo::platform {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  FileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ready = false;
  SpawnAttr() { ready = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ready) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<ChildProcess, OsError> spawn_process(const SpawnOptions& options) {
  const int count = static_cast<int>(options.inherit.size());
  const int first_free = 3 + count;
  // Copies of the handed-over descriptors above every target number, so that placing them at
  // 3, 4, ... in the child never overwrites one that is still to be placed.
  std::vector<UniqueFd> copies;
  for (int fd : options.inherit) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return err(OsError::last());
    copies.emplace_back(copy);
  }

  // The same for a given stdin or stdout, which goes in place before the handed-over ones.
  UniqueFd standard[2];
  const int standard_from[2] = {options.stdin_fd, options.stdout_fd};
  for (int i = 0; i < 2; ++i) {
    if (standard_from[i] < 0) continue;
    int copy = ::fcntl(standard_from[i], F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return err(OsError::last());
    standard[i] = UniqueFd(copy);
  }

  FileActions fa;
  SpawnAttr sa;
  if (!fa.ready || !sa.ready) return err(OsError::of(ENOMEM));
  int rc = 0;
  if (standard[0]) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, standard[0].get(), 0);
  } else if (options.stdin_null) {
    rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc != 0) return err(OsError::of(rc));
  if (standard[1]) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, standard[1].get(), 1);
    if (rc != 0) return err(OsError::of(rc));
  }
  for (int i = 0; i < count; ++i) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, copies[i].get(), 3 + i);
    if (rc != 0) return err(OsError::of(rc));
  }
  rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, first_free);
  if (rc != 0) return err(OsError::of(rc));
  if (options.working_directory) {
    rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_directory->c_str());
    if (rc != 0) return err(OsError::of(rc));
  }

  // The child starts with no blocked signals and the usual ones at their default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig :
       {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.argv0.value_or(options.program));
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_strings = *options.environment;
    envp = c_strings(env_strings);
    env = envp.data();
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, options.program.c_str(), &fa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) return err(OsError::of(rc));
  ChildProcess child;
  child.pid = pid;
  auto pidfd = open_process(pid);
  if (!pidfd) {
    // Without a pidfd the child could not be waited for safely: it is stopped and collected, and
    // the spawn fails.
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return err(pidfd.error());
  }
  child.pidfd = std::move(*pidfd);
  return child;
}

Result<UniqueFd, OsError> open_process(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return err(OsError::last());
  return UniqueFd(static_cast<int>(fd));
}

Result<WaitOutcome, OsError> wait_process_end(int pidfd, std::chrono::milliseconds timeout) {
  if (pidfd < 0) return err(OsError::of(EBADF));
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    struct pollfd p {
      pidfd, POLLIN, 0
    };
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return WaitOutcome::Ended;
    if (n == 0) return WaitOutcome::TimedOut;
    if (errno != EINTR) return err(OsError::last());
  }
}

Result<ExitStatus, OsError> reap_child(ChildProcess& child) {
  siginfo_t info{};
  for (;;) {
    int rc = child.pidfd.valid()
                 ? ::waitid(static_cast<idtype_t>(P_PIDFD), child.pidfd.get(), &info, WEXITED)
                 : ::waitid(P_PID, child.pid, &info, WEXITED);
    if (rc == 0) break;
    if (errno != EINTR) return err(OsError::last());
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exit_code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  child.pidfd.reset();
  return status;
}

}  // namespace qelvo::platform
