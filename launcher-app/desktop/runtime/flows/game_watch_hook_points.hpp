// Where the game watch calls its test seams; without QELVO_TEST_HOOKS they compile to nothing.
//
// In test builds, QELVO_GAME_WATCH_FAULT="<point>" makes the process's first watch fail
// unexpectedly at that point, as a programming error in the watch would:
// - "spawn": the watch cannot be started (std::bad_alloc, as an allocation that fails);
// - "before-wait": the body throws right before it waits for the game;
// - "after-wait": the body throws once the game has ended, while the watch still holds the
//   verified client;
// - "after-release": the body throws once the verified client is released, before the state
//   leaves gameRunning;
// - "before-refresh": the body throws after it has left gameRunning, holding the
//   client-operation lock, before the status refresh;
// - "in-refresh": the status refresh throws when it assesses the client (the session check has
//   begun, the new session is held).
// The last two are reached only on the leave-and-refresh road (a client that changed while the
// game ran).
//
// QELVO_GAME_WATCH_HOLD="<point>:<file>" holds the process's first watch that reaches that point:
// it writes "held" into the file and waits (at most two minutes) until the file holds "go". The
// points are:
// - "after-release": the game has ended and its verified client is released (launch.lock is free);
//   the state is still the game's;
// - "before-lock": the watch has left gameRunning and emitted that state, on its way to the status
//   refresh, before it takes the client-operation lock;
// - "failed-end": a watch that failed once its game had ended, before it takes the
//   client-operation lock to settle the state;
// - "before-report": the state to report is read and the client-operation lock the watch took, if
//   any, released; "game-exited" follows.
#pragma once

#include "launcher-core/session/session_flows.hpp"

namespace qelvo::runtime::game_watch_hooks {

enum class WatchPoint { Spawn, BeforeWait, AfterWait, AfterRelease, BeforeRefresh };
enum class HoldPoint { AfterRelease, BeforeLock, FailedEnd, BeforeReport };

#ifdef QELVO_TEST_HOOKS
void at(WatchPoint point);
// Puts the "in-refresh" fault point into the refresh's client assessment.
void in_refresh(session::SessionContext& context);
void hold(HoldPoint point);
#else
inline void at(WatchPoint) {}
inline void in_refresh(session::SessionContext&) {}
inline void hold(HoldPoint) {}
#endif

}  // namespace qelvo::runtime::game_watch_hooks
