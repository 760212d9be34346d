#include "platform/os/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/os/flock_test_hooks.hpp"

namespace qelvo::platform {
namespace {

// flock(`operation`), waiting (EINTR retried), after the test builds' hook.
Status<OsError> wait_for_lock(int fd, int operation) {
  if (const int refused = flock_test_hooks::before_lock(fd); refused != 0) {
    return err(OsError::of(refused));
  }
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return err(OsError::last());
  }
  return ok_unit;
}

// The open for writing failed because this process may not write the file.
bool writing_refused(int code) { return code == EACCES || code == EPERM || code == EROFS; }

}  // namespace

Result<LockAttempt, OsError> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt::Acquired;
    if (errno == EWOULDBLOCK) return LockAttempt::Busy;
    if (errno != EINTR) return err(OsError::last());
  }
}

Status<OsError> lock_exclusive(int fd) { return wait_for_lock(fd, LOCK_EX); }

void unlock_file(int fd) noexcept {
  int saved = errno;
  (void)::flock(fd, LOCK_UN);
  errno = saved;
}

Result<UniqueFd, OsError> lock_for_reading(UniqueFd file) {
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0) return err(OsError::last());
  auto locked = wait_for_lock(file.get(), LOCK_EX);
  if (locked || (flags & O_ACCMODE) != O_RDONLY || locked.error().code != EBADF) {
    if (!locked) return err(locked.error());
    return file;
  }
  // Refused as NFS refuses an exclusive lock through a descriptor opened read-only.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  UniqueFd writable(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!writable) {
    const OsError refused = OsError::last();
    if (!writing_refused(refused.code)) return err(refused);
    if (auto shared = wait_for_lock(file.get(), LOCK_SH); !shared) return err(shared.error());
    return file;
  }
  const off_t at = ::lseek(file.get(), 0, SEEK_CUR);
  if (at < 0 || ::lseek(writable.get(), at, SEEK_SET) != at) return err(OsError::last());
  if (auto exclusive = wait_for_lock(writable.get(), LOCK_EX); !exclusive) {
    return err(exclusive.error());
  }
  return writable;
}

}  // namespace qelvo::platform
