// Where Play calls its test seams; without QELVO_TEST_HOOKS they compile to nothing.
//
// In test builds, at each point:
// - QELVO_PLAY_HOLD="<point>:<file>" writes "held" into that file and waits (at most two minutes)
//   until the file holds "go": a test can publish a release between two fetches of the signed
//   required release;
// - QELVO_PLAY_CHANGE="<point>:<change>" then changes the state under the state mutex as a task
//   running beside Play would: "select-again" raises the client selection generation (a folder
//   chosen again), "service-unavailable" marks the service unavailable.
// The points are "after-scan" (the Play-time scan has passed; the selection check and the second
// fetch follow), "after-preparation" (the executable is verified and the client configuration
// written; the third fetch and the launch step follow) and "before-ticket" (the state is
// launching; the play ticket request follows).
//
// QELVO_PLAY_FAULT="scan" makes the first Play's scan job fail unexpectedly (it throws, as a
// programming error in the scan would) while the job holds launch.lock.
#pragma once

namespace qelvo::runtime {

class LauncherRuntime;

namespace play_hooks {

enum class PlayPoint { AfterScan, AfterPreparation, BeforeTicket };

#ifdef QELVO_TEST_HOOKS
void at(PlayPoint point, LauncherRuntime& runtime);
void in_scan_job();
#else
inline void at(PlayPoint, LauncherRuntime&) {}
inline void in_scan_job() {}
#endif

}  // namespace play_hooks
}  // namespace qelvo::runtime
