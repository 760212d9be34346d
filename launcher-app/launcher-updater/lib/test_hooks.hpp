// Crash injection for tests. Only builds with QELVO_TEST_HOOKS compile the hook in; elsewhere it is
// an empty inline function and no environment variable is consulted.
//
// With the hook compiled in, every checkpoint and every step that changes the install directory
// passes a numbered crash point. QELVO_UPDATER_CRASH_AT=N ends the process with _exit(86) at crash
// point N (1-based); QELVO_UPDATER_CRASH_LOG=<file> appends "N label" lines for each point passed.
#pragma once

#include <string_view>

namespace qelvo::updater {

inline constexpr int kCrashExitCode = 86;

#ifdef QELVO_TEST_HOOKS
void crash_point(std::string_view label);
#else
inline void crash_point(std::string_view) {}
#endif

}  // namespace qelvo::updater
