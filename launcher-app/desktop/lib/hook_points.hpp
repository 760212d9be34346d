// Where the launcher's start-up calls its test seams; without QELVO_TEST_HOOKS they compile to
// nothing.
//
// In test builds the environment variable QELVO_LAUNCHER_CONFIGURATION_FAULT makes the
// configuration thread fail: "create" as if the thread could not be made (EAGAIN), "throw" by an
// exception escaping the thread's body. QELVO_LAUNCHER_WORK_AHEAD_FAULT=create makes the thread of
// work started ahead (the keyring connection) fail to be made (EAGAIN).
#pragma once

namespace qelvo::launcher::hook_points {

#ifdef QELVO_TEST_HOOKS
// Before the configuration thread is made: 0, or the error its creation fails with.
int before_configuration_thread();
// First on the configuration thread; may throw.
void on_configuration_thread();
// Before a thread of work started ahead is made: 0, or the error its creation fails with.
int before_work_ahead_thread();
#else
inline int before_configuration_thread() { return 0; }
inline void on_configuration_thread() {}
inline int before_work_ahead_thread() { return 0; }
#endif

}  // namespace qelvo::launcher::hook_points
