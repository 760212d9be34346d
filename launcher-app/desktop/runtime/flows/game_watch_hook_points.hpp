// Where the game watch calls its test seam; without QELVO_TEST_HOOKS it compiles to nothing.
//
// In test builds, QELVO_GAME_WATCH_FAULT="throw" makes the watch's body fail unexpectedly (it
// throws) right before it waits for the game, as a programming error in the watch would.
#pragma once

namespace qelvo::runtime::game_watch_hooks {

#ifdef QELVO_TEST_HOOKS
void before_wait();
#else
inline void before_wait() {}
#endif

}  // namespace qelvo::runtime::game_watch_hooks
