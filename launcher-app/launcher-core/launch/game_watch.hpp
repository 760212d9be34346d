// The blocking half of the game watch: waiting until the started game has ended, and the
// "game-exited" event's payload. The runtime's watch task runs the wait on a blocking worker,
// releases the verified client, settles the state and emits the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/launch/game_start.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

// Waits until the game has ended and collects it (its pidfd is closed afterwards, in every case).
// A native game's exit code is the exit code of one that exited, 128 + the signal number for one
// that a signal ended. A Windows game's is the one Windows gives, in full (read from its starter),
// unless a signal ended its Linux process, or its starter could not report its end: then it has
// none, and the end's error says so (wait_windows_game). A failed wait, after which the game may
// still run, gives the system error; its text for "game-exited" is game_wait_error_text.
Result<GameEnd, platform::OsError> wait_game_process(LaunchedGame& game);

// "Windows ticket handoff failed: <system error text>" (the launch error of a failed wait).
std::string game_wait_error_text(const platform::OsError& error);

// {"error": text or null, "exitCode": number or null, "gameEnded": bool, "launchNumber": number,
// "processId": number, "state": <state>}, keys in bytewise order. The launch number is that of the
// Play that started the game, so the page can tell the end of a game older than its newest Play.
// "gameEnded" tells a game seen to end (with or without an exit code) from one that could not be
// waited for and may still run.
json::Value game_exited_payload(std::uint32_t process_id, std::uint64_t launch_number,
                                bool game_ended, std::optional<std::uint32_t> exit_code,
                                const std::optional<std::string>& error, json::Value state);

}  // namespace qelvo::launch
