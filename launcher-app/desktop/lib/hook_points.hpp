// Where the launcher's start-up calls its test seams; without QELVO_TEST_HOOKS they compile to
// nothing.
//
// In test builds the environment variable QELVO_LAUNCHER_CONFIGURATION_FAULT makes the
// configuration thread fail: "create" as if the thread could not be made (EAGAIN), "throw" by an
// exception escaping the thread's body.
#pragma once

namespace qelvo::launcher::hook_points {

#ifdef QELVO_TEST_HOOKS
// Before the configuration thread is made: 0, or the error its creation fails with.
int before_configuration_thread();
// First on the configuration thread; may throw.
void on_configuration_thread();
#else
inline int before_configuration_thread() { return 0; }
inline void on_configuration_thread() {}
#endif

}  // namespace qelvo::launcher::hook_points
