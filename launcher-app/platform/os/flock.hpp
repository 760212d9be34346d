// Whole-file advisory locks (flock). A lock belongs to the open file description, so two
// descriptors opened separately exclude each other even inside one process. The launcher and the
// updater use only this kind (never fcntl record locks).
//
// Where a file lives on NFS, Linux's client keeps a flock as a whole-file lock on the server, and
// grants an exclusive one only through a descriptor open for writing (flock(2)): on a descriptor
// opened read-only it fails with EBADF. So an exclusive lock is always taken through a descriptor
// open for writing: lock files are opened for reading and writing, and a file that is only read
// is locked through lock_for_reading.
#pragma once

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::platform {

enum class LockAttempt { Acquired, Busy };

// flock(LOCK_EX | LOCK_NB): Busy when another description holds it. `fd` is open for writing.
Result<LockAttempt, OsError> try_lock_exclusive(int fd);
// flock(LOCK_EX), waiting (EINTR retried). `fd` is open for writing. Test builds ask
// flock_test_hooks first.
Status<OsError> lock_exclusive(int fd);
// flock(LOCK_UN); a failure is ignored (closing the descriptor releases the lock anyway).
void unlock_file(int fd) noexcept;

// Locks the whole file that `file` reads, waiting until granted, and gives the descriptor that
// holds the lock, at the position `file` had; closing it (or unlock_file) releases the lock.
//  - an exclusive lock on `file` itself, as every local file system grants it;
//  - where that is refused with EBADF (`file` open only for reading, on NFS): an exclusive lock
//    through a new open file description of the same file, opened for reading and writing through
//    /proc/self/fd (no path is looked up); `file` is closed. A file is opened for writing only
//    there, so a file on other drives is never written to (an overlay's lower file is not copied
//    up, say);
//  - there, where this process may not open the file for writing (EACCES, EPERM, EROFS): a shared
//    lock on `file` itself. Every exclusive holder of the file's lock still excludes it and is
//    excluded by it; only other readers that may not write it share it.
// Other failures are the system's error. Test builds ask flock_test_hooks first, with the
// descriptor about to be locked.
Result<UniqueFd, OsError> lock_for_reading(UniqueFd file);

}  // namespace qelvo::platform
