// Where the managed install calls its test seam; without QELVO_TEST_HOOKS it compiles to nothing.
#pragma once

namespace qelvo::update::hook_points {

#ifdef QELVO_TEST_HOOKS
// Right after the install marker was written and read back. With the environment variable
// QELVO_UPDATE_FAULT_AFTER_MARKER="<k>:<action>" (action "kill", "eio" or "enospc") it arms the
// platform's fault point so that the k-th disk-changing operation from here takes the action: a
// process killed or an install failing between the marker and its removal.
void after_install_marker();
#else
inline void after_install_marker() {}
#endif

}  // namespace qelvo::update::hook_points
