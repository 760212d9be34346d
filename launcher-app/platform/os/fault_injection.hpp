// A fault point for crash and I/O-error tests, compiled only into test builds (QELVO_TEST_HOOKS).
// Every operation of this layer that changes the disk (a write, a flush, a create, a rename, a
// removal, a new folder) passes fault_point() first. The points are counted; when armed, the k-th
// counted point ends the process at once (SIGKILL, nothing flushed) or makes that operation fail
// with EIO or ENOSPC without doing it. Without QELVO_TEST_HOOKS the point is an empty inline
// function and no environment variable is read.
//
// Arming: fault_arm() from a test, or the environment variable QELVO_FAULT_AT="<k>:<action>" with
// action "kill", "eio" or "enospc", read once by the first point of the process.
//
// A step that changes nothing on disk (a library that may refuse an option, say) passes a named
// point instead: fault_named(name) answers whether a test armed that name. Named points are not
// counted, so they never shift the counted ones.
//
// A blocking job that the launcher awaits passes a job point, job_fault_point(name), as its first
// step. The environment variable QELVO_JOB_FAULT="<name>:<k>" makes the k-th pass (1-based) of that
// job in this process throw, as a programming error inside the job would; the other jobs and the
// other passes go on. The named jobs: "retained-session-load", "retained-session-store",
// "retained-session-delete" (the three credential-store jobs), "assessment" (the assessment of
// the selected client, which holds launch.lock) and "launcher-update-archive-create", "-write",
// "-sync" and "-removal" (the launcher update archive's file steps) and "managed-blob-download"
// (the download of one content blob during a client update).
#pragma once

#include <cstdint>
#include <string_view>

namespace qelvo::platform {

enum class FaultAction { Kill, Eio, Enospc };

#ifdef QELVO_TEST_HOOKS
// 0 to go on; otherwise the errno value the operation must fail with. May end the process.
int fault_point();
// Counting restarts at 0; the `at`-th point from now (1-based) takes `action`.
void fault_arm(std::uint64_t at, FaultAction action);
// No fault; counting goes on.
void fault_disarm();
// Points passed since the last arm, disarm or reset.
std::uint64_t fault_count();
void fault_reset_count();

// Whether the named point `name` is armed: the step must then act as if it had failed.
bool fault_named(std::string_view name);
// Arms the named point `name` (one at a time; it replaces the one armed before); empty: none.
void fault_arm_named(std::string_view name);

// Throws std::logic_error("<name> fault point") on the armed pass of the job `name`.
void job_fault_point(std::string_view name);
#else
inline int fault_point() { return 0; }
inline bool fault_named(std::string_view) { return false; }
inline void job_fault_point(std::string_view) {}
#endif

}  // namespace qelvo::platform
