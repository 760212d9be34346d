// Where the managed install calls its test seams; without QELVO_TEST_HOOKS it compiles to nothing.
#pragma once

#include <vector>

#include "launcher-core/assessment/client_assessment.hpp"
#include "launcher-core/install/progress.hpp"

namespace qelvo::update::hook_points {

#ifdef QELVO_TEST_HOOKS
// At the start of target preparation. With the environment variable
// QELVO_UPDATE_HOLD_BEFORE_PREPARATION="<file>" it writes "held" into that file and waits (at most
// two minutes) until `progress` is asked to stop, then adds "stop requested" (or "hold timed out"),
// or until the test writes "go" into the file, and goes on: a test can close the launcher, or
// change the world, while an update is about to change the client folder.
void hold_before_preparation(const install::ProgressSink& progress);
// Right after the install marker was written and read back. With the environment variable
// QELVO_UPDATE_FAULT_AFTER_MARKER="<k>:<action>" (action "kill", "eio" or "enospc") it arms the
// platform's fault point so that the k-th disk-changing operation from here takes the action: a
// process killed or an install failing between the marker and its removal.
void after_install_marker();
// When the pre-install assessment's blob plan is ready. With the environment variable
// QELVO_UPDATE_REPEAT_PLAN_ENTRY set, the plan's first entry is appended once more: a release that
// selects one managed target twice.
void before_downloads(std::vector<assessment::PlannedBlob>& plan);
#else
inline void hold_before_preparation(const install::ProgressSink&) {}
inline void after_install_marker() {}
inline void before_downloads(std::vector<assessment::PlannedBlob>&) {}
#endif

}  // namespace qelvo::update::hook_points
