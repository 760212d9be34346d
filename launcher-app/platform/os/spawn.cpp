#include "platform/os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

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

// The signals a started child begins with at their default action (none blocked).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGCHLD, SIGINT,  SIGTERM, SIGHUP,
                                   SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ};

// What both ways of starting a child place where: the descriptors it gets (copies above every
// target number, so that placing one never overwrites one still to be placed), argv and envp.
struct StartPlan {
  int first_free = 3;
  // One past the highest descriptor number this process may hold (where close_range cannot mark
  // the rest close-on-exec, kernels before 5.11, they are marked one by one up to it).
  int descriptor_limit = 1024;
  std::vector<UniqueFd> inherit;  // to become 3, 4, ...
  UniqueFd standard[2];           // to become stdin and stdout, when given
  bool stdin_null = true;
  std::vector<std::string> argv_strings, env_strings;
  std::vector<char*> argv, envp;
  char** env = environ;
};

Result<StartPlan, OsError> plan_start(const SpawnOptions& options) {
  StartPlan plan;
  plan.first_free = 3 + static_cast<int>(options.inherit.size());
  if (struct rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                              limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 24)) {
    plan.descriptor_limit = static_cast<int>(limit.rlim_cur);
  } else {
    plan.descriptor_limit = 1 << 20;
  }
  for (int fd : options.inherit) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, plan.first_free);
    if (copy < 0) return err(OsError::last());
    plan.inherit.emplace_back(copy);
  }
  const int standard_from[2] = {options.stdin_fd, options.stdout_fd};
  for (int i = 0; i < 2; ++i) {
    if (standard_from[i] < 0) continue;
    int copy = ::fcntl(standard_from[i], F_DUPFD_CLOEXEC, plan.first_free);
    if (copy < 0) return err(OsError::last());
    plan.standard[i] = UniqueFd(copy);
  }
  plan.stdin_null = options.stdin_null;
  plan.argv_strings.push_back(options.argv0.value_or(options.program));
  plan.argv_strings.insert(plan.argv_strings.end(), options.args.begin(), options.args.end());
  plan.argv = c_strings(plan.argv_strings);
  if (options.environment) {
    plan.env_strings = *options.environment;
    plan.envp = c_strings(plan.env_strings);
    plan.env = plan.envp.data();
  }
  return plan;
}

Result<pid_t, OsError> start_with_posix_spawn(const SpawnOptions& options, StartPlan& plan) {
  FileActions fa;
  SpawnAttr sa;
  if (!fa.ready || !sa.ready) return err(OsError::of(ENOMEM));
  int rc = 0;
  if (plan.standard[0]) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, plan.standard[0].get(), 0);
  } else if (plan.stdin_null) {
    rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc != 0) return err(OsError::of(rc));
  if (plan.standard[1]) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, plan.standard[1].get(), 1);
    if (rc != 0) return err(OsError::of(rc));
  }
  for (std::size_t i = 0; i < plan.inherit.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, plan.inherit[i].get(),
                                          3 + static_cast<int>(i));
    if (rc != 0) return err(OsError::of(rc));
  }
  rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, plan.first_free);
  if (rc != 0) return err(OsError::of(rc));
  if (options.working_directory) {
    rc = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_directory->c_str());
    if (rc != 0) return err(OsError::of(rc));
  }

  // The child starts with no blocked signals and the usual ones at their default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  rc = posix_spawn(&pid, options.program.c_str(), &fa.actions, &sa.attr, plan.argv.data(),
                   plan.env);
  if (rc != 0) return err(OsError::of(rc));
  return pid;
}

// The forked child's way to its program, as posix_spawn takes it, with the child subreaper mark
// first. It runs in a copy of a process that may have other threads, so it makes only
// async-signal-safe calls. A failing step sends its errno through `error_fd` (closed by a
// successful execve) and ends the child with 127.
[[noreturn]] void run_forked_child(const SpawnOptions& options, const StartPlan& plan,
                                   int error_fd) {
  // A handler of the parent's must not run here: every caught signal goes back to its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    (void)::sigaction(sig, &action, nullptr);
  }
  for (int sig : kDefaultSignals) (void)::signal(sig, SIG_DFL);
  bool ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (ok && plan.standard[0]) {
    ok = ::dup2(plan.standard[0].get(), 0) == 0;
  } else if (ok && plan.stdin_null) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ok = null_fd >= 0 && (null_fd == 0 || (::dup2(null_fd, 0) == 0 && ::close(null_fd) == 0));
  }
  if (ok && plan.standard[1]) ok = ::dup2(plan.standard[1].get(), 1) == 1;
  for (std::size_t i = 0; ok && i < plan.inherit.size(); ++i) {
    const int target = 3 + static_cast<int>(i);
    ok = ::dup2(plan.inherit[i].get(), target) == target;
  }
  // Marked close-on-exec rather than closed, so the error pipe stays open until the execve.
  if (ok && ::close_range(static_cast<unsigned>(plan.first_free), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = plan.first_free; fd < plan.descriptor_limit; ++fd) {
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (ok && options.working_directory) ok = ::chdir(options.working_directory->c_str()) == 0;
  sigset_t none;
  sigemptyset(&none);
  if (ok) ok = ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  if (ok) ::execve(options.program.c_str(), plan.argv.data(), plan.env);
  const int error = errno;
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// fork and execve, with every signal blocked in this thread across the fork so that none is
// handled in the child before its handlers are reset. The child's failure before its program runs
// reaches this process through a close-on-exec pipe; such a child is collected.
Result<pid_t, OsError> start_with_fork(const SpawnOptions& options, StartPlan& plan) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return err(OsError::last());
  UniqueFd error_read(error_pipe[0]), error_write_low(error_pipe[1]);
  // Above every descriptor the child places, which would overwrite a lower one.
  UniqueFd error_write(::fcntl(error_write_low.get(), F_DUPFD_CLOEXEC, plan.first_free));
  if (!error_write) return err(OsError::last());
  error_write_low.reset();

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_forked_child(options, plan, error_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return err(OsError::of(fork_error));
  error_write.reset();

  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return err(OsError::of(got == sizeof child_error ? child_error : EIO));
}

}  // namespace

Result<ChildProcess, OsError> spawn_process(const SpawnOptions& options) {
  auto plan = plan_start(options);
  if (!plan) return err(plan.error());
  auto started = options.child_subreaper ? start_with_fork(options, *plan)
                                         : start_with_posix_spawn(options, *plan);
  if (!started) return err(started.error());
  const pid_t pid = *started;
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

Result<ExitStatus, OsError> uncollected_exit_status(pid_t pid, int pidfd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd stat_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat_fd) return err(errno == ENOENT ? OsError::of(ESRCH) : OsError::last());
  char buf[4096];
  auto got = read_full(stat_fd.get(), buf, sizeof buf);
  if (!got) return err(got.error());
  // "PID (COMM) STATE ...": the name may hold blanks and parentheses, so the fields are counted
  // from the last ")"; the state is field 3, the exit status field 52.
  const std::string_view stat(buf, *got);
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return err(OsError::of(EIO));
  std::string_view rest = stat.substr(close + 2);
  const char state = rest[0];
  std::string_view exit_field;
  for (int field = 3; field <= 52; ++field) {
    const std::size_t blank = rest.find(' ');
    exit_field = rest.substr(0, blank);
    if (blank == std::string_view::npos) {
      if (field != 52) return err(OsError::of(EIO));
      break;
    }
    rest.remove_prefix(blank + 1);
  }
  while (!exit_field.empty() && exit_field.back() == '\n') exit_field.remove_suffix(1);
  int status = 0;
  const auto parsed = std::from_chars(exit_field.data(), exit_field.data() + exit_field.size(),
                                      status, 10);
  if (parsed.ec != std::errc{} || parsed.ptr != exit_field.data() + exit_field.size()) {
    return err(OsError::of(EIO));
  }
  // Still uncollected after the read: the id named this process when it was read.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return err(OsError::last());
  if (state == 'X') return err(OsError::of(ESRCH));  // being collected
  if (state != 'Z') return err(OsError::of(EBUSY));
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace qelvo::platform
