/*
 * Takes the launcher's two exclusive file locks and scans the process list for a running game
 * client. Both public take functions go through take_lock, which opens the lock file, tries the
 * flock once and hands the descriptor to a LockFileGuard. A launch lock is kept only if
 * find_running_client, run while the lock is held, finds no client.
 */
#include "launcher-core/locks/lock_files.hpp"

#include <fcntl.h>

#include "launcher-core/locks/client_processes.hpp"
#include "launcher-core/locks/own_folder.hpp"
#include "platform/base/ascii.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/processes.hpp"

namespace qelvo::locks {

using platform::OsError;
using platform::UniqueFd;

namespace {

constexpr std::string_view kClientName = "velmoran.exe";

}  // namespace

// The whole name must match: "Velmoran.EXE" counts, "velmoran.exe.bak" does not. At 12 bytes the
// name fits uncut in a 15-byte comm, so no shortened form needs testing.
bool is_client_process_name(std::string_view name) { return ascii::iequal(name, kClientName); }

namespace {

LockError simple(LockError::Kind kind) {
  LockError e;
  e.kind = kind;
  return e;
}

LockError file_access(OsError error) {
  LockError e;
  e.kind = LockError::Kind::FileAccess;
  e.error = std::move(error);
  return e;
}

enum class Which { Instance, Launch };

// Opens <dir>/<name> without following a link at either the folder or the file, creating the folder
// (as the launcher's own folder) and the file when missing; a link at either place, or a file that
// is not regular, is "redirected or unsafe".
Result<UniqueFd, LockError> open_lock_file(const std::string& runtime_dir,
                                           const std::string& name) {
  auto folder = open_own_folder(runtime_dir);
  if (!folder) {
    if (folder.error().kind == platform::WalkError::Kind::Unsafe) {
      return err(simple(LockError::Kind::RedirectedOrUnsafe));
    }
    return err(file_access(std::move(folder).error().error));
  }
  const UniqueFd& dir = folder->fd;
  // O_NONBLOCK keeps the open from waiting on a special file, such as a device, which the check
  // for a regular file below then refuses.
  auto fd = platform::open_at(dir.get(), name, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) {
    if (fd.error().code == ELOOP) return err(simple(LockError::Kind::RedirectedOrUnsafe));
    return err(file_access(fd.error()));
  }
  // Read from the open descriptor, not the name, so the file checked is the one that gets locked.
  auto st = platform::status_of(fd->get());
  if (!st) return err(file_access(st.error()));
  if (!st->is_regular()) return err(simple(LockError::Kind::RedirectedOrUnsafe));
  return std::move(*fd);
}

Result<LockFileGuard, LockError> take_lock(const std::string& runtime_dir, Which which) {
  const bool launch = which == Which::Launch;
  auto fd = open_lock_file(runtime_dir, launch ? "launch.lock" : "instance.lock");
  if (!fd) return err(fd.error());
  auto attempt = platform::try_lock_exclusive(fd->get());
  // An attempt that fails outright is reported like a busy lock, so no guard exists without its
  // flock.
  if (!attempt || *attempt == platform::LockAttempt::Busy) {
    return err(
        simple(launch ? LockError::Kind::LaunchInProgress : LockError::Kind::AlreadyRunning));
  }
  LockFileGuard guard(std::move(*fd));
  if (launch) {
    // Scanning under the lock keeps two launches from both passing the scan. A process list that
    // cannot be read refuses the launch too, as InspectFailed inside RunningClient.
    if (auto running = find_running_client(); !running) {
      guard.release();
      LockError e;
      e.kind = LockError::Kind::RunningClient;
      e.running = running.error();
      return err(std::move(e));
    }
  }
  return guard;
}

}  // namespace

std::string RunningClientError::text() const {
  switch (kind) {
    case Kind::ClientRunning:
      return "Velmoran is already running; close it before updating or launching again";
    case Kind::InspectFailed:
      return "could not safely inspect running processes: " + error.text();
    case Kind::ProtonPrefixActive:
      return "the managed Proton prefix is active; close its game/processes and try again";
  }
  return {};
}

std::string LockError::text() const {
  switch (kind) {
    case Kind::FileAccess:
      return "could not access launcher/client files: " + error.text();
    case Kind::RedirectedOrUnsafe:
      return "launcher runtime directory is redirected or unsafe";
    case Kind::LaunchInProgress:
      return "another launch is already in progress";
    case Kind::AlreadyRunning:
      return "Velmoran Corvane Launcher is already running";
    case Kind::RunningClient:
      break;
  }
  return running.text();
}

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LockFileGuard::release() noexcept {
  if (fd_.valid()) {
    // A flock lasts while any duplicate of the descriptor is open, such as one a forked child
    // inherited, so closing this one alone could leave it held. After the reset a second call does
    // nothing.
    unlock_lock_file(fd_.get());
    fd_.reset();
  }
}

void unlock_lock_file(int fd) noexcept { platform::unlock_file(fd); }

Result<LockFileGuard, LockError> take_instance_lock(const std::string& runtime_dir) {
  return take_lock(runtime_dir, Which::Instance);
}

Result<LockFileGuard, LockError> take_launch_lock(const std::string& runtime_dir) {
  return take_lock(runtime_dir, Which::Launch);
}

Status<RunningClientError> find_running_client() {
  auto list = platform::list_processes();
  if (!list) {
    RunningClientError e;
    e.kind = RunningClientError::Kind::InspectFailed;
    e.error = list.error();
    return err(std::move(e));
  }
  for (const auto& p : *list) {
    // A loader whose command line reads empty counts as a client, and an ended process can look
    // like that, so a match refuses only if it has not ended.
    if (is_client_process(p) && !platform::process_has_ended(p.pid)) {
      return err(RunningClientError{RunningClientError::Kind::ClientRunning, {}});
    }
  }
  return ok_unit;
}

}  // namespace qelvo::locks
