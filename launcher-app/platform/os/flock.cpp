#include "platform/os/flock.hpp"

#include <sys/file.h>

#include "platform/os/flock_test_hooks.hpp"

namespace qelvo::platform {

Result<LockAttempt, OsError> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt::Acquired;
    if (errno == EWOULDBLOCK) return LockAttempt::Busy;
    if (errno != EINTR) return err(OsError::last());
  }
}

Status<OsError> lock_exclusive(int fd) {
  if (const int refused = flock_test_hooks::before_lock(fd); refused != 0) {
    return err(OsError::of(refused));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return err(OsError::last());
  }
  return ok_unit;
}

void unlock_file(int fd) noexcept {
  int saved = errno;
  (void)::flock(fd, LOCK_UN);
  errno = saved;
}

}  // namespace qelvo::platform
