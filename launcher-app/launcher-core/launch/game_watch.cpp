#include "launcher-core/launch/game_watch.hpp"

#include "launcher-core/launch/hook_points.hpp"
#include "launcher-core/launch/windows_start.hpp"

namespace qelvo::launch {

Result<GameEnd, platform::OsError> wait_game_process(LaunchedGame& game) {
  if (auto forced = hook_points::game_wait_error()) {
    game.process.pidfd.reset();
    return err(platform::OsError::of(*forced));
  }
  if (game.reports) return wait_windows_game(game);
  auto status = platform::reap_child(game.process);
  game.process.pidfd.reset();
  if (!status) return err(status.error());
  if (status->exit_code) return GameEnd::exited(static_cast<std::uint32_t>(*status->exit_code));
  return GameEnd::exited(static_cast<std::uint32_t>(128 + status->signal.value_or(0)));
}

std::string game_wait_error_text(const platform::OsError& error) {
  return LaunchError::handoff(TicketHandoffError::io_error(error)).text();
}

json::Value game_exited_payload(std::uint32_t process_id, std::uint64_t launch_number,
                                bool game_ended, std::optional<std::uint32_t> exit_code,
                                const std::optional<std::string>& error, json::Value state) {
  json::Value out = json::Value::object();
  out.set("error", error ? json::Value::string(*error) : json::Value::null());
  out.set("exitCode", exit_code ? json::Value::number(static_cast<std::uint64_t>(*exit_code))
                                : json::Value::null());
  out.set("gameEnded", json::Value::boolean(game_ended));
  out.set("launchNumber", json::Value::number(launch_number));
  out.set("processId", json::Value::number(static_cast<std::uint64_t>(process_id)));
  out.set("state", std::move(state));
  return out;
}

}  // namespace qelvo::launch
