// Starting programs directly (no shell, no PATH search) and waiting for processes to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::platform {

struct SpawnOptions {
  std::string program;               // path of the executable, run as given
  std::vector<std::string> args;     // argv[1..]
  std::optional<std::string> argv0;  // argv[0]; default: `program`
  std::optional<std::string> working_directory;
  // Descriptors handed to the child: the i-th one becomes descriptor 3 + i in the child (so a
  // caller can name them on the command line before the start). Every other descriptor above 2 is
  // closed in the child.
  std::vector<int> inherit;
  std::optional<std::vector<std::string>> environment;  // "K=V" entries; default: this process's
  bool stdin_null = true;  // stdin from /dev/null; stdout and stderr are inherited
  // When set, the child's stdin (in place of /dev/null) or stdout (in place of this process's).
  int stdin_fd = -1;
  int stdout_fd = -1;
  // When set, the child is made a child subreaper (PR_SET_CHILD_SUBREAPER) before it runs
  // `program`, and stays one through execve: a descendant whose parent ended before it (a program
  // started by one that forks twice) becomes the child's child, not init's, and one that ends
  // while the child does not collect it stays a zombie whose exit status can be read
  // (uncollected_exit_status) until the child collects it or ends. Such a child is started with
  // fork and execve instead of posix_spawn; every other option means the same.
  bool child_subreaper = false;
};

// A started child: its id and a pidfd on it.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// posix_spawn with the options above. A child whose pidfd cannot be opened is killed and collected,
// and the spawn fails with pidfd_open's error.
Result<ChildProcess, OsError> spawn_process(const SpawnOptions& options);

// A pidfd for any process (pidfd_open); ESRCH when it no longer exists.
Result<UniqueFd, OsError> open_process(pid_t pid);

enum class WaitOutcome { Ended, TimedOut };
// Polls the pidfd until the process ends or the time-out passes (EINTR retried with the time left).
// A missing pidfd (negative) is EBADF, never "ended".
Result<WaitOutcome, OsError> wait_process_end(int pidfd, std::chrono::milliseconds timeout);

struct ExitStatus {
  std::optional<int> exit_code;  // the code when it exited normally
  std::optional<int> signal;     // the signal when it was killed
};
// Waits for a child of this process to end and collects its status (waitid P_PIDFD).
Result<ExitStatus, OsError> reap_child(ChildProcess& child);

// The exit status of process `pid`, which need not be a child of this process, while it has ended
// and waits to be collected (a zombie): read from its /proc/PID/stat ("exit_code"), then checked
// through `pidfd`, a pidfd on that process, to still name an uncollected process, so the status
// read is that process's and no later one's of the same id. Fails with ESRCH once it has been
// collected, EBUSY while it has not ended, EIO for a stat it cannot read, and the system's error
// of the read or the check otherwise.
Result<ExitStatus, OsError> uncollected_exit_status(pid_t pid, int pidfd);

}  // namespace qelvo::platform
