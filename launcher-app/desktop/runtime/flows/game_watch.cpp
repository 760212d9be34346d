#include "desktop/runtime/flows/game_watch.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "desktop/runtime/flows/game_watch_hook_points.hpp"
#include "desktop/runtime/flows/session_runtime.hpp"
#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "launcher-core/launch/game_watch.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::runtime {

namespace {

// Counts the calling watch as reporting for the life of this object.
class ReportScope {
 public:
  explicit ReportScope(GameWatchThreads& watches) : watches_(watches) {}
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;
  ~ReportScope() { watches_.end_report(); }

 private:
  GameWatchThreads& watches_;
};

// True when the executable path still names the held file, no install marker appeared and every
// held target is unchanged, and the record is the launched client and release. The checks' error
// texts are dropped: a failure only forces the leave-and-refresh road.
bool client_unchanged(const GameWatchStart& w) {
  const HeldClient& held = w.held;
  if (!launch::ensure_path_names_verified_file(held.executable)) return false;
  if (!install::check_client_unchanged(held.record, assessment::verification_checks())) {
    return false;
  }
  return launch::same_path_components(held.record.client_root, w.client_root) &&
         held.record.binding == install::ReleaseBinding::of(w.release);
}

void emit_game_exited(LauncherRuntime& rt, std::uint32_t process_id,
                      std::optional<std::uint32_t> exit_code,
                      const std::optional<std::string>& error, json::Value state) {
  rt.events.emit("game-exited", json::write_compact(launch::game_exited_payload(
                                    process_id, exit_code, error, std::move(state))));
}

// The end of a game that could not be waited for: the game may still run, so its client stays
// held while the launcher runs; the state keeps (or takes again) gameRunning with activity
// running, and only "game-exited" is emitted, without an exit code.
void report_unknown_end(LauncherRuntime& rt, GameWatchStart& w, std::string error) {
  rt.game_watches.keep_until_exit(std::move(w.held));
  if (!rt.game_watches.begin_report()) return;
  ReportScope reporting(rt.game_watches);
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    RuntimeState& rs = s->runtime_state;
    if (rs.phase.kind == LauncherPhase::GameRunning || rs.activity == ClientActivity::Running) {
      rs.phase = Phase{LauncherPhase::GameRunning, {}};
      rs.activity = ClientActivity::Running;
    }
    snapshot = snapshot_of(rs);
  }
  emit_game_exited(rt, w.game.process_id, std::nullopt, error, serialize_state_snapshot(snapshot));
}

void watch_game(LauncherRuntime& rt, GameWatchStart& w) {
  game_watch_hooks::before_wait();
  auto waited = launch::wait_game_process(w.game);
  if (!waited) {
    report_unknown_end(rt, w, launch::game_wait_error_text(waited.error()));
    return;
  }
  const std::uint32_t exit_code = *waited;
  // After the window has closed nothing is reported; the client is released with this watch.
  if (!rt.game_watches.begin_report()) return;
  ReportScope reporting(rt.game_watches);

  const bool unchanged = client_unchanged(w);
  // Releases launch.lock and closes the held executable and target files.
  w.held = HeldClient{};

  bool finished = false;
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    RuntimeState& rs = s->runtime_state;
    const bool same_selection =
        unchanged && s->selection_generation == w.selection_generation &&
        !launch::compare_selected_client(s->config.client_root, w.client_root);
    if (same_selection) finished = finish_game_run(rs, release_facts_of(w.release));
    if (!finished) leave_game_running(rs);
    snapshot = snapshot_of(rs);
  }

  std::optional<std::string> error;
  json::Value state = serialize_state_snapshot(snapshot);
  if (!finished) {
    emit_state_changed(rt.events, snapshot);
    OperationLock::Guard operation = rt.client_operation_lock.acquire();
    CommandResult refreshed =
        apply_session_outcome(rt, session::run_status_refresh(session_context(rt)));
    std::optional<json::Value> reported;
    if (refreshed) {
      if (auto parsed = json::parse(*refreshed)) reported = std::move(*parsed);
    } else {
      error = refreshed.error().text();
    }
    state = reported ? std::move(*reported) : serialize_state_snapshot(rt.snapshot());
  }
  emit_game_exited(rt, w.game.process_id, exit_code, error, std::move(state));
}

// A watch whose body failed unexpectedly (already recorded as a panic) ends like one whose wait
// failed, with the failure's text.
void end_failed_watch(LauncherRuntime& rt, GameWatchStart& w, const std::string& description) {
  report_unknown_end(rt, w, launch::LaunchError::background_task(description).text());
}

}  // namespace

void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start) {
  auto shared = std::make_shared<GameWatchStart>(std::move(start));
  try {
    runtime.game_watches.start([&runtime, shared] { watch_game(runtime, *shared); },
                               [&runtime, shared](const std::string& description) {
                                 end_failed_watch(runtime, *shared, description);
                               });
  } catch (const std::system_error& e) {
    end_failed_watch(runtime, *shared, e.what());
  }
}

}  // namespace qelvo::runtime
