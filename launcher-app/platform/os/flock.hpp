// Whole-file advisory locks (flock). A lock belongs to the open file description, so two
// descriptors opened separately exclude each other even inside one process. The launcher and the
// updater use only this kind (never fcntl record locks).
#pragma once

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

enum class LockAttempt { Acquired, Busy };

// flock(LOCK_EX | LOCK_NB): Busy when another description holds it.
Result<LockAttempt, OsError> try_lock_exclusive(int fd);
// flock(LOCK_EX), waiting (EINTR retried). Test builds ask flock_test_hooks first.
Status<OsError> lock_exclusive(int fd);
// flock(LOCK_UN); a failure is ignored (closing the descriptor releases the lock anyway).
void unlock_file(int fd) noexcept;

}  // namespace qelvo::platform
