// The start of a Windows game client. A Unix descriptor is no Windows handle, so the ticket's file
// mapping and the game's event are made on the Windows side of the desktop's Windows loader, by
// the launcher's game starter (a small Windows program built with the launcher and written out
// beside its data; game_starter_file.hpp). The launcher runs `<loader> <starter>` with a pipe on
// each of its standard input and output, and:
//  1. sends the request: the client's path, the argument text around the two handle values, an
//     environment entry that marks the game's process, the time to wait for the game's event, and
//     the hand-off mapping's bytes (these go through the pipe only; never a command line, the
//     environment or a file);
//  2. the starter makes the inheritable mapping and event, and starts the client suspended with
//     both handle values on its command line ("S <Windows process id>");
//  3. the launcher finds the game's Linux process by its environment entry and checks that the
//     image the loader mapped is the held, verified file (where the client's file system is mounted
//     noexec, the loader reads the image instead, and the check is that the path kept naming the
//     held file from before its last check until the game existed), and that the file is untouched
//     since it was hashed; then it lets the game run ('R'), or has it ended ('K') and fails, so a
//     file swapped in before the loader opened it never runs;
//  4. the starter waits for the game's event (reporting "E <0|1|2>": signalled, timed out, failed),
//     closes its handles, then waits for the game's end and reports its Windows exit code in full
//     ("X <code>"), which game_watch reads;
//  5. the starter ends once its standard input ends. The loader runs as a child subreaper, so the
//     game's Linux process, which the loader starts apart from the starter (forking twice), is
//     the starter's child, and it stays uncollected until the starter ends: meanwhile the
//     launcher reads how it ended, which tells a game that a signal ended (Windows gives it the
//     exit code 0) from one that exited.
// A failure of the starter before the game runs is one line "F <Windows error> <text>". A loader
// that ends without the starter's word, having written something else or with the shell's
// "cannot execute" status (126), never ran the starter: the desktop lacks what runs Windows
// programs of the client's kind, and the start fails at once saying what (for a 32-bit client,
// a kernel that refuses 32-bit programs is named first). A loader that ends without any word
// otherwise is run again, up to three times in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/game_start.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/launch/windows_image.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

// The texts of a start that the loader or the starter could not carry out (each follows
// "Windows ticket handoff failed: ").
inline constexpr std::string_view kLoaderEndedEarly =
    "the Windows program loader ended before the game started";
inline constexpr std::string_view kLoaderTookTooLong =
    "the Windows program loader did not start the game within 180 seconds";
inline constexpr std::string_view kGameProcessNotFound =
    "the started game's process could not be found";
inline constexpr std::string_view kStarterReportUnreadable =
    "the game starter's report could not be read";
inline constexpr std::string_view kGameEndUnknown =
    "the Windows program loader ended without the game's exit code";
// The loader reported 0, but how the game's Linux process ended could not be read: a signal that
// ended it gives 0 too.
inline constexpr std::string_view kGameEndUnreadable =
    "the game ended with code 0, but whether it ended normally could not be read";
// A desktop that cannot run the game's kind of Windows program: the loader ended without running
// the game starter (of the client's kind) at all.
inline constexpr std::string_view kNo32BitPrograms =
    "this desktop cannot run the game, a 32-bit Windows program: its system runs no 32-bit "
    "programs (the kernel refuses them: Exec format error), and Wine needs them to run 32-bit "
    "Windows programs";
inline constexpr std::string_view kLoaderLacks32BitPart =
    "this desktop cannot run the game, a 32-bit Windows program: the Windows program loader could "
    "not run the 32-bit game starter (Wine's 32-bit part is missing or cannot run; on Debian it is "
    "the package wine32:i386)";
inline constexpr std::string_view kLoaderLacks64BitPart =
    "this desktop cannot run the game, a 64-bit Windows program: the Windows program loader could "
    "not run the 64-bit game starter (a 64-bit Wine is needed; a 32-bit Wine prefix, "
    "WINEARCH=win32, runs no 64-bit programs)";
// A client path that Windows programs cannot use, found by the starter before the start (so with
// one loader run):
//   no drive of the prefix reaches the client's folder (Wine would name it only in a form it
//   refuses as a working folder): kNoDriveReachesFolder + the Unix folder + kNoDriveAdvice;
//   the client's Windows path is longer than Wine starts a program from: kPathTooLong + its length
//   in UTF-16 units + kPathTooLongLimits. The folder's own limit, 258, is never the one reached:
//   it is at least two shorter than the path.
inline constexpr std::string_view kNoDriveReachesFolder =
    "no drive of the Wine prefix reaches the game's folder ";
inline constexpr std::string_view kNoDriveAdvice =
    "; give the prefix a drive for that folder or one above it (winecfg, Drives), or choose a "
    "client folder that one of its drives reaches";
inline constexpr std::string_view kPathTooLong = "the game's path is ";
inline constexpr std::string_view kPathTooLongLimits =
    " characters long as Windows sees it; Windows programs allow at most 259 (258 for their "
    "folder); choose a client folder with a shorter path";

// How long the loader may take to start the game (a new Wine prefix is made on its first run).
inline constexpr std::chrono::seconds kLoaderStartLimit{180};

struct WindowsStart {
  std::string loader;   // the Windows program loader (windows_loader.hpp)
  std::string starter;  // the game starter's file, of the client's kind
  WindowsBits bits = WindowsBits::x86;  // the client's kind
  std::string arguments_before_handles;  // "-t +auth_ip ... -handle "
  std::string arguments_after_handles;   // " -lang ... +acpxmk"
  std::chrono::milliseconds event_wait{0};
};

// The environment the loader is run with: `marker` first, then this process's `environment`
// without an older marker. The loader reads the client's and the starter's paths (UTF-8) in the
// character set of its LC_CTYPE locale: the locale named by LC_ALL, else LC_CTYPE, else LANG (empty
// values count as unset), as this system's C library loads it. Where that is not UTF-8 (a locale
// that cannot be loaded, such as one that is not installed, counts as "C", whose set is ASCII),
// LC_CTYPE=C.UTF-8 is set in place of any LC_CTYPE, and a non-empty LC_ALL, which would override
// it, is left out and its value given as LANG in place of any LANG. Every other variable, the other
// LC_* ones included, is passed on unchanged: where LC_ALL was moved, a category that has its own
// LC_* variable follows that variable again, and the others follow LANG, so have the LC_ALL value.
std::vector<std::string> loader_environment(const std::vector<std::string>& environment,
                                            const std::string& marker);

// Steps 1 to 4 above up to the game's event. `mapping` holds the hand-off mapping's bytes; they are
// moved into the request, which is kept (and sent again to a loader run again) until the starter
// has reported the game's start, then wiped; or wiped when the start fails. The game counts as
// started once the starter has resumed it; from then until this returns, it is held in `holder`.
// The game's process id is its Windows one; its process is the starter, whose reports game_watch
// reads.
Result<LaunchedGame, LaunchError> start_windows_game(const VerifiedExecutable& executable,
                                                     const WindowsStart& start,
                                                     SecretString mapping, StartedGame& holder);

// Reads the starter's reports until the game's exit code ("X"), then reads how the game's Linux
// process ended (waiting for it at most 10 s), lets the starter end and collects it (ending it
// past 10 s). The end is:
//  - the Windows exit code, when that process exited, or did not end within the bound;
//  - no exit code and LaunchError::game_signalled when a signal ended it;
//  - no exit code and the Handoff error of the read when how it ended could not be read.
// A starter that ended without "X" (killed with the prefix's server, say), a failed wait in the
// starter ("W <error> <text>") or a failed read of its reports leaves the game's exit code
// unknown: the starter is ended, and once the game's Linux process has ended too (waited for
// without limit, as a native game is), the end has no exit code and the Handoff error of
// kGameEndUnknown, of the starter's Windows error or of the read. Only a wait for that process
// that fails (or a game without one) fails the wait, with that error.
Result<GameEnd, platform::OsError> wait_windows_game(LaunchedGame& game);

}  // namespace qelvo::launch
