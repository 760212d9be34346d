/*
 * Follows each launched game on its own thread until it ends, then settles the state record and
 * emits "game-exited". With an exit code, the held client is checked and released; an unchanged
 * client and selection finish the run directly, and otherwise a status refresh rebuilds the state.
 * If the wait itself fails, the client stays held and no refresh runs.
 */
#include "desktop/runtime/game_watch.hpp"

#include <optional>
#include <utility>

#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/session_runtime.hpp"
#include "desktop/runtime/snapshot.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "launcher-core/launch/game_watch.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::runtime {

void GameWatchThreads::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(body));
}

void GameWatchThreads::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out so that joining happens without the mutex: a watch thread may still
    // need it in `keep_until_exit`, and joining that thread while holding it would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void GameWatchThreads::keep_until_exit(HeldClient held) {
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(held));
}

namespace {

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

void watch_game(LauncherRuntime& rt, GameWatchStart w) {
  const std::uint32_t process_id = w.game.process_id;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> error;
  if (auto waited = launch::wait_game_process(w.game)) {
    exit_code = *waited;
  } else {
    error = launch::game_wait_error_text(waited.error());
  }

  bool unchanged = false;
  if (exit_code) {
    // The check must come before the release, since it compares against the files and record in
    // `w.held`.
    unchanged = client_unchanged(w);
    // Releases launch.lock and closes the held executable and target files.
    w.held = HeldClient{};
  } else {
    // The game may still be running: its client stays held while the launcher runs.
    rt.game_watches.keep_until_exit(std::move(w.held));
  }

  bool finished = false;
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    RuntimeState& rs = s->runtime_state;
    if (exit_code) {
      // The folder alone is not enough: if the run began at generation 7 and the same folder was
      // chosen again, making it 8, the run is not finished directly.
      const bool same_selection =
          unchanged && s->selection_generation == w.selection_generation &&
          !launch::compare_selected_client(s->config.client_root, w.client_root);
      if (same_selection) finished = finish_game_run(rs, release_facts_of(w.release));
      if (!finished) leave_game_running(rs);
    } else if (rs.phase.kind == LauncherPhase::GameRunning ||
               rs.activity == ClientActivity::Running) {
      // Only a record that still shows the game in phase or activity is touched, and then both are
      // set so that they agree.
      rs.phase = Phase{LauncherPhase::GameRunning, {}};
      rs.activity = ClientActivity::Running;
    }
    snapshot = snapshot_of(rs);
  }

  json::Value state = serialize_state_snapshot(snapshot);
  if (exit_code && !finished) {
    emit_state_changed(rt.events, snapshot);
    // The state event above goes out first, because this may wait for a running command. The guard
    // is held until the refreshed state has been read.
    OperationLock::Guard operation = rt.client_operation_lock.acquire();
    CommandResult refreshed =
        apply_session_outcome(rt, session::run_status_refresh(session_context(rt)));
    std::optional<json::Value> reported;
    if (refreshed) {
      if (auto parsed = json::parse(*refreshed)) reported = std::move(*parsed);
    } else {
      error = refreshed.error().text();
    }
    // A failed refresh or an unreadable answer falls back to the record as it now stands.
    state = reported ? std::move(*reported) : serialize_state_snapshot(rt.snapshot());
  }
  rt.events.emit("game-exited", json::write_compact(launch::game_exited_payload(
                                    process_id, exit_code, error, std::move(state))));
}

}  // namespace

void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start) {
  // `std::function` needs a copyable callable, so the start data sits behind a shared pointer. The
  // body moves it out and can run only once; the runtime must outlive the thread.
  auto shared = std::make_shared<GameWatchStart>(std::move(start));
  runtime.game_watches.start([&runtime, shared]() { watch_game(runtime, std::move(*shared)); });
}

}  // namespace qelvo::runtime
