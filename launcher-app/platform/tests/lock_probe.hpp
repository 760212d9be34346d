// What another process finds when it asks for a file's exclusive whole-file lock at once, for tests
// of who holds a lock and when it is released.
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/os/fd.hpp"
#include "platform/os/flock.hpp"

namespace qelvo::testing {

// An open file description of its own of `path`, which asks for the exclusive lock without waiting
// and releases a lock it got at once. It opens the file for reading and writing, as every exclusive
// lock of the launcher is taken: Linux's NFS client refuses an exclusive flock through a
// descriptor opened only for reading.
class LockProbe {
 public:
  explicit LockProbe(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), open_error_(platform::OsError::last()) {}

  // Acquired: nobody holds a lock on the file; Busy: someone does; the error of the open or of the
  // attempt otherwise.
  Result<platform::LockAttempt, platform::OsError> attempt() const {
    if (!fd_) return err(open_error_);
    auto got = platform::try_lock_exclusive(fd_.get());
    if (got && *got == platform::LockAttempt::Acquired) platform::unlock_file(fd_.get());
    return got;
  }

 private:
  platform::UniqueFd fd_;
  platform::OsError open_error_;
};

inline Result<platform::LockAttempt, platform::OsError> lock_attempt_elsewhere(
    const std::string& path) {
  return LockProbe(path).attempt();
}

// True when another open file description holds a lock on `path`.
inline bool lock_held_elsewhere(const std::string& path) {
  auto attempt = lock_attempt_elsewhere(path);
  return attempt && *attempt == platform::LockAttempt::Busy;
}

}  // namespace qelvo::testing
