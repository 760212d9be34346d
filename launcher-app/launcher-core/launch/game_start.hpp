// The game start: the last checks of the verified client, the ticket hand-off and the start of the
// verified executable, waiting at most game_event_wait() for the game's event.
//
// The client is a Windows program ("MZ"): it is started through the desktop's Windows loader by
// the launcher's game starter, which makes the ticket's file mapping and the game's event on the
// Windows side, where their handle values mean what the client's command line says; the game is
// started suspended and runs only once the image the loader mapped is the held, verified file
// (windows_start.hpp). Its process id is the Windows one, and its end is read from the starter.
//
// Any other file is started directly (posix_spawn, no shell, no PATH search) from the verified
// path, which is checked to still name the held, verified file right before the start. The system
// runs the file itself (an ELF image) or through a loader (a "#!" file's interpreter, a loader
// registered for the file's format), which gets the same path. After the start the started
// process must run the held file: a native image must be the held file; for a file run through a
// loader, which opens the path itself, the path must still name the held file untouched since it
// was hashed. A process that fails this is ended at once. A game that has already ended by then
// (it has no image left) counts as started: it is left uncollected, with SIGCHLD neither ignored
// nor SA_NOCLDWAIT, so the game watch collects its exit code. Such a game gets:
//  - argv[0] the executable path, then the argument text of game_argument_text split at blanks
//    (a loader is given the path, then the same arguments);
//  - working directory bin32 of the client folder, the launcher's environment, stdin /dev/null,
//    stdout and stderr inherited;
//  - exactly two further descriptors: the ticket mapping as 3 and the event as 4, the numbers its
//    "-handle" argument names. Nothing else of the launcher is inherited.
// The system names the process after the executable's file, also when a loader runs it, so the
// running-client check finds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launcher-core/api/play_ticket.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/launch/windows_loader.hpp"
#include "launcher-core/settings/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::launch {

// The values handed to the game.
struct TicketHandoff {
  SecretString username;  // the play ticket's user name
  SecretString ticket;    // the play ticket itself; wiped as soon as the document holds it
  std::string login_host;
  std::string locale;
  std::uint16_t login_port = 0;
  bool hide_splash = false;
  // Where a Windows client's game starter is written (the launcher's data folder), and where the
  // Windows program loader is looked for.
  std::string starter_folder;
  LoaderSearch loader_search;
};

// Moves the user name and ticket out of `ticket` (leaving them empty) and takes the login host,
// port, locale and hideSplash of the configuration; the game starter goes to `data_dir`.
TicketHandoff make_ticket_handoff(api::PlayTicket& ticket, const settings::LauncherConfig& config,
                                  const std::string& data_dir);

// The started game. Moved, never copied; the pidfd stays open until the game has been waited for.
// A Windows game's process is its game starter's, and its end is read from the starter's reports
// and from the game's own Linux process, which the starter keeps uncollected once it has ended.
struct LaunchedGame {
  std::uint32_t process_id = 0;
  platform::ChildProcess process;
  platform::UniqueFd reports;       // a Windows game's: the starter's standard output,
  std::string pending_reports;      // what was read from it but not yet taken,
  platform::UniqueFd requests;      // the starter's standard input (its end lets the starter end),
  pid_t game_pid = -1;              // the game's own Linux process
  platform::UniqueFd game_process;  // and a pidfd on it
};

// How a game ended: its exit code where the system gives one that tells how it ended; otherwise
// none, and the error that says what is known (a Windows game ended by a signal, or whose end its
// starter could not report).
struct GameEnd {
  std::optional<std::uint32_t> exit_code;
  std::optional<LaunchError> error;  // set exactly when exit_code is not

  static GameEnd exited(std::uint32_t code) { return {code, std::nullopt}; }
  static GameEnd unknown(LaunchError why) { return {std::nullopt, std::move(why)}; }
};

// Where start_game keeps the game from the moment it runs until start_game returns it, so that a
// caller out of which something escaped after the start still holds the running game (and can
// have it watched). Empty before the start, after a start whose image was refused (that game has
// been ended and collected), and once start_game has returned the game.
struct StartedGame {
  std::optional<LaunchedGame> game;
};

// The descriptor numbers the game finds its mapping and event at.
inline constexpr std::uint32_t kGameMappingDescriptor = 3;
inline constexpr std::uint32_t kGameEventDescriptor = 4;

// Runs in this order; the first failure ends it:
//  1. `check_client_unchanged` (when set): the caller's check that no install marker appeared and
//     every held target file is unchanged; its error is returned as it is;
//  2. ensure_path_names_verified_file on `executable`;
//  3. the running-client check (RunningClient);
//  4. validate_handoff_values (Handoff with the failing value's variant), then the executable path
//     must exist, following links (Handoff ExecutableMissing); for a Windows client, the Windows
//     program loader must be found and the game starter written (Handoff Io with their texts);
//  5. the document is built and the hand-off's ticket wiped; a fresh key is drawn; the mapping and
//     the event are created (Handoff Io); the document and the key are wiped;
//  6. the executable's folder (none: Handoff ExecutableMissing), its path checked once more, the
//     start (Handoff Io), then the check that the game runs the held file. A Windows client:
//     start_windows_game, which also waits for the event (steps 7 and 8 are its own). A native image: a
//     readable image of another file, or one hidden from this process, ends the game
//     (ExecutableChanged); a game that has already ended counts as started. A file run through a
//     loader: a path that no longer names the held file untouched ends the game (the error of
//     ensure_path_names_untouched_file);
//  7. the wait for the event; whatever it gives, the game counts as started;
//  8. the launcher's event and mapping descriptors are closed (event first).
// Blocks for up to game_event_wait(); run it on a blocking worker. From step 6's start until it
// returns, the game is held in `started` when one is given.
Result<LaunchedGame, LaunchError> start_game(
    const VerifiedExecutable& executable, TicketHandoff handoff,
    const std::function<Status<LaunchError>()>& check_client_unchanged,
    StartedGame* started = nullptr);

}  // namespace qelvo::launch
