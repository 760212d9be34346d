// Crash injection for tests. Only builds with QELVO_TEST_HOOKS compile the hook in; elsewhere it is
// an empty inline function and no environment variable is consulted.
//
// With the hook compiled in, every checkpoint and every step that changes the install directory
// passes a numbered crash point. QELVO_UPDATER_CRASH_AT=N ends the process with _exit(86) at crash
// point N (1-based); QELVO_UPDATER_CRASH_LOG=<file> appends "N label" lines for each point passed.
//
// Hold points are not numbered: with QELVO_UPDATER_HOLD_AT=<label> and
// QELVO_UPDATER_HOLD_UNTIL=<file>, the hold point of that label waits until the file exists (at
// most 30 s), so that a test can change the install directory at that moment. With
// QELVO_UPDATER_HOLD_REACHED=<file>, that file is created when the hold begins.
//
// After refuse_unnamed_files(errno) from a test, the making of an unnamed file fails with that
// error without being tried, as on a file system that has none (0 ends the refusal).
#pragma once

#include <string_view>

namespace qelvo::updater {

inline constexpr int kCrashExitCode = 86;

#ifdef QELVO_TEST_HOOKS
void crash_point(std::string_view label);
void hold_point(std::string_view label);
// 0, or the errno value the making of an unnamed file must fail with.
int unnamed_file_refusal();
void refuse_unnamed_files(int error_code);
#else
inline int unnamed_file_refusal() { return 0; }
inline void crash_point(std::string_view) {}
inline void hold_point(std::string_view) {}
#endif

}  // namespace qelvo::updater
