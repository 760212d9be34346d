// A seam for the tests of the waiting whole-file locks (compiled only with QELVO_TEST_HOOKS): a
// hook that lock_exclusive and lock_for_reading ask before they lock, which can make that lock fail
// as the system fails it. Without the hooks the point below answers 0 and reads nothing.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::platform::flock_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called by lock_exclusive and lock_for_reading with the descriptor about to be locked; an errno
// value other than 0 makes the lock fail with that error without locking. Empty: removed.
void set_before_lock(std::function<int(int fd)> hook);

int before_lock(int fd);
#else
inline int before_lock(int) { return 0; }
#endif

}  // namespace qelvo::platform::flock_test_hooks
