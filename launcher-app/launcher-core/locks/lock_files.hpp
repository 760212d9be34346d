// The launcher's two lock files in its runtime directory, instance.lock (one launcher per user)
// and launch.lock (one client flow at a time, never while the game runs), and the check for a
// running game client.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::locks {

// Why the running-client check refuses.
struct RunningClientError {
  enum class Kind {
    ClientRunning,
    InspectFailed,
    // The managed Proton prefix still runs processes; this build's process scan never finds one.
    ProtonPrefixActive,
  };
  Kind kind = Kind::ClientRunning;
  platform::OsError error;  // for InspectFailed
  // "Velmoran is already running; close it before updating or launching again",
  // "could not safely inspect running processes: <error text>", or "the managed Proton prefix is
  // active; close its game/processes and try again".
  std::string text() const;
};

// Why a lock file could not be taken; the texts are those of the launch error that carries it.
struct LockError {
  enum class Kind {
    FileAccess,          // "could not access launcher/client files: <error text>"
    RedirectedOrUnsafe,  // "launcher runtime directory is redirected or unsafe"
    LaunchInProgress,    // "another launch is already in progress"
    AlreadyRunning,      // "Velmoran Corvane Launcher is already running"
    RunningClient,       // the running-client text
  };
  Kind kind = Kind::FileAccess;
  platform::OsError error;     // FileAccess
  RunningClientError running;  // RunningClient
  std::string text() const;
};

// An exclusive flock held on an open lock file. Moved, never copied; destroying or releasing it
// unlocks and then closes.
class LockFileGuard {
 public:
  LockFileGuard() = default;
  explicit LockFileGuard(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  LockFileGuard(LockFileGuard&&) noexcept = default;
  LockFileGuard& operator=(LockFileGuard&& other) noexcept;
  ~LockFileGuard() { release(); }

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void release() noexcept;

 private:
  platform::UniqueFd fd_;
};

// Opens the runtime directory as the launcher's own folder (open_own_folder: made when missing,
// never through a link of its own) and locks <dir>/instance.lock, which is opened without following
// a link (a link at the folder or the file, or a non-file: RedirectedOrUnsafe). Held elsewhere:
// AlreadyRunning.
Result<LockFileGuard, LockError> take_instance_lock(const std::string& runtime_dir);
// The same for <dir>/launch.lock (held elsewhere, in this process too: LaunchInProgress); then the
// running-client check, whose refusal releases the lock again (RunningClient).
Result<LockFileGuard, LockError> take_launch_lock(const std::string& runtime_dir);

// Whether a game client runs on the machine (client_processes.hpp says how one is recognised).
// Nothing when none runs. One that has ended (a zombie, or one collected while the check looks at
// the list) does not count.
Status<RunningClientError> find_running_client();

// The name test of the running-client check: exactly "velmoran.exe" with A-Z folded to a-z.
bool is_client_process_name(std::string_view name);

// Unlocks (errors ignored); the descriptor stays open.
void unlock_lock_file(int fd) noexcept;

}  // namespace qelvo::locks
