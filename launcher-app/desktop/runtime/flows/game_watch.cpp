#include "desktop/runtime/flows/game_watch.hpp"

#include <memory>
#include <optional>
#include <type_traits>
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
#include "platform/base/thread_start.hpp"

namespace qelvo::runtime {

namespace {

using game_watch_hooks::HoldPoint;
using game_watch_hooks::WatchPoint;

// One watch as its body and its failure handler share it (both run on the watch's thread): what
// Play handed over, and how far the body got. What escapes the body reaches end_failed_watch with
// this record as the body left it, the client-operation lock it took still held in it, so the
// failure settles the state before any other client operation can start; a failure before the
// body took the lock settles the state only once it has taken the lock itself.
struct Watch {
  explicit Watch(GameWatchStart&& s) noexcept : start(std::move(s)) {}
  GameWatchStart start;
  std::optional<launch::GameEnd> end;             // set once the game has been seen to end
  std::optional<OperationLock::Guard> operation;  // held from before the refresh until after it
};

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

// The launcher state a watch reports: its JSON text and the sequence it was read at.
struct ReportedState {
  std::string json;
  std::uint64_t sequence = 0;
};

ReportedState reported(const LauncherStateSnapshot& snapshot) {
  return {snapshot_to_json(snapshot), snapshot.sequence};
}

// True while the state is still that of the watch's own game: no Play began after the one that
// started it. The caller holds the state mutex.
bool own_launch(const ProtectedState& s, const GameWatchStart& w) {
  return s.runtime_state.launch_number == w.launch_number;
}

// own_launch under its own hold of the state mutex.
bool still_own_launch(LauncherRuntime& rt, const GameWatchStart& w) {
  return own_launch(*rt.state.lock(), w);
}

// "game-exited" for the watch's game, named by its process id and its launch number, with the
// state to report. Its state obeys the rule of every state that goes to the page: when a newer one
// was emitted or answered since it was read, that one goes out instead
// (EventEmitter::emit_with_state), so the page never renders an older state after it. The launch
// number is the game's own, whatever state goes with it. `end` is the game's end, or none where
// the game could not be waited for and may still run.
void emit_game_exited(LauncherRuntime& rt, const GameWatchStart& w,
                      const std::optional<launch::GameEnd>& end,
                      const std::optional<std::string>& error, ReportedState state) {
  const std::optional<std::uint32_t> exit_code = end ? end->exit_code : std::nullopt;
  game_watch_hooks::hold(HoldPoint::BeforeReport);
  rt.events.emit_with_state(
      "game-exited", state.sequence, std::move(state.json), [&](const std::string& state_json) {
        // Every state text the emitter holds is a snapshot's JSON, so it parses.
        auto value = json::parse(state_json);
        return json::write_compact(
            launch::game_exited_payload(w.game.process_id, w.launch_number, end.has_value(),
                                        exit_code, error,
                                        value ? std::move(*value) : json::Value::null()));
      });
}

// "a background task failed: " and the failure's description.
std::string failure_text(std::string description) {
  return launch::LaunchError::background_task(std::move(description)).text();
}

// The end of a game that could not be waited for: the game may still run, so its client stays
// held while the launcher runs; the state keeps (or takes again) gameRunning with activity
// running, unless a newer launch owns it, and only "game-exited" is emitted, without an exit
// code.
void report_unknown_end(LauncherRuntime& rt, GameWatchStart& w, std::string error) {
  rt.game_watches.keep_until_exit(std::move(w.held));
  if (!rt.game_watches.begin_report()) return;
  ReportScope reporting(rt.game_watches);
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    RuntimeState& rs = s->runtime_state;
    if (own_launch(*s, w) &&
        (rs.phase.kind == LauncherPhase::GameRunning || rs.activity == ClientActivity::Running)) {
      rs.phase = Phase{LauncherPhase::GameRunning, {}};
      rs.activity = ClientActivity::Running;
    }
    snapshot = snapshot_of(rs);
  }
  emit_game_exited(rt, w, std::nullopt, error, reported(snapshot));
}

// The state after a watch that failed once its game had ended. Where the watch or its status
// refresh stopped with gameRunning or an activity still set, the client contract is cleared
// (phase checking, no activity, no disposition), as a status refresh whose client step fails
// leaves it: the refresh, sign-out and a new folder are open again, and Play waits for the next
// refresh. A state without those marks was already settled, by the game run's finish or by the
// refresh's outcome, and stays as it is. The caller holds the client-operation lock, so the marks
// are the watch's own or were left by an operation that has ended: the activity of an operation
// under way (a status refresh started while the game ran) is never cleared under it. The caller
// has also checked that no newer launch owns the state: the marks of a newer game stay.
void settle_failed_end(RuntimeState& rs) {
  if (rs.phase.kind != LauncherPhase::GameRunning && !rs.activity) return;
  clear_client_contract(rs);
}

void watch_game(LauncherRuntime& rt, Watch& watch) {
  GameWatchStart& w = watch.start;
  game_watch_hooks::at(WatchPoint::BeforeWait);
  auto waited = launch::wait_game_process(w.game);
  if (!waited) {
    report_unknown_end(rt, w, launch::game_wait_error_text(waited.error()));
    return;
  }
  watch.end = std::move(*waited);
  // After the window has closed nothing is reported; the client is released with this watch.
  if (!rt.game_watches.begin_report()) return;
  ReportScope reporting(rt.game_watches);
  game_watch_hooks::at(WatchPoint::AfterWait);

  const bool unchanged = client_unchanged(w);
  // Releases launch.lock and closes the held executable and target files.
  w.held = HeldClient{};
  game_watch_hooks::at(WatchPoint::AfterRelease);
  game_watch_hooks::hold(HoldPoint::AfterRelease);

  // Once a newer launch owns the state (a Play begun after this game's start job failed), the
  // state is that Play's or its game's: it is reported as it is, neither settled nor refreshed.
  bool own = false;
  bool finished = false;
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    RuntimeState& rs = s->runtime_state;
    own = own_launch(*s, w);
    const bool same_selection =
        unchanged && s->selection_generation == w.selection_generation &&
        !launch::compare_selected_client(s->config.client_root, w.client_root);
    if (own && same_selection) finished = finish_game_run(rs, release_facts_of(w.release));
    if (own && !finished) leave_game_running(rs);
    snapshot = snapshot_of(rs);
  }

  // An end without an exit code says why; that text is reported, before a failed refresh's.
  std::optional<std::string> error;
  if (watch.end->error) error = watch.end->error->text();
  ReportedState state = reported(snapshot);
  if (own && !finished) {
    emit_state_changed(rt.events, snapshot);
    game_watch_hooks::hold(HoldPoint::BeforeLock);
    watch.operation.emplace(rt.client_operation_lock.acquire());
    // A Play can take the lock between the emit and this acquire and start a newer game; the
    // state is then that game's and is reported as it is. Play raises the launch number only
    // while it holds the lock, so once this comparison holds under the lock, no newer launch can
    // begin until the refresh below has committed.
    if (!still_own_launch(rt, w)) {
      watch.operation.reset();
      emit_game_exited(rt, w, watch.end, error, reported(rt.snapshot()));
      return;
    }
    game_watch_hooks::at(WatchPoint::BeforeRefresh);
    session::SessionContext context = session_context(rt);
    game_watch_hooks::in_refresh(context);
    CommandResult refreshed = apply_session_outcome(rt, session::run_status_refresh(context));
    const std::uint64_t refreshed_at = take_answered_sequence();
    if (refreshed) {
      state = {std::move(*refreshed), refreshed_at};
    } else {
      if (!error) error = refreshed.error().text();
      state = reported(rt.snapshot());
    }
    watch.operation.reset();
  }
  emit_game_exited(rt, w, watch.end, error, std::move(state));
}

// A watch whose body failed unexpectedly (already recorded as a panic) ends from where the body
// stopped, with "a background task failed: " and the failure's text in "game-exited":
// - before the game was seen to end, like a failed wait (the game may still run);
// - after it, the game has ended: its client is released; then the client-operation lock is taken
//   unless the body still holds it (waiting for a client operation under way to finish), the
//   state is settled where the player can act again (settle_failed_end) unless a newer launch
//   owns it, the lock is released, and "game-exited" carries the exit code with that state.
// After the window has closed, the client and any lock the body held are released, and nothing is
// reported or waited for.
void end_failed_watch(LauncherRuntime& rt, Watch& watch, const std::string& description) {
  if (!watch.end) {
    report_unknown_end(rt, watch.start, failure_text(description));
    return;
  }
  watch.start.held = HeldClient{};
  if (!rt.game_watches.begin_report()) {
    watch.operation.reset();
    return;
  }
  ReportScope reporting(rt.game_watches);
  if (!watch.operation) {
    game_watch_hooks::hold(HoldPoint::FailedEnd);
    watch.operation.emplace(rt.client_operation_lock.acquire());
  }
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    if (own_launch(*s, watch.start)) settle_failed_end(s->runtime_state);
    snapshot = snapshot_of(s->runtime_state);
  }
  watch.operation.reset();
  emit_game_exited(rt, watch.start, watch.end, failure_text(description),
                   reported(snapshot));
}

}  // namespace

void spawn_game_watch(LauncherRuntime& runtime, GameWatchStart start) {
  // A failed start leaves `start` or the watch's record whole: the game and its client are never
  // dropped on the way.
  static_assert(std::is_nothrow_move_constructible_v<GameWatchStart>);
  std::shared_ptr<Watch> watch;
  try {
    watch = std::make_shared<Watch>(std::move(start));
    game_watch_hooks::at(WatchPoint::Spawn);
    runtime.game_watches.start([&runtime, watch] { watch_game(runtime, *watch); },
                               [&runtime, watch](const std::string& description) {
                                 end_failed_watch(runtime, *watch, description);
                               });
  } catch (...) {
    // Nothing waits for the game: it is reported like a watch whose wait failed.
    report_unknown_end(runtime, watch ? watch->start : start,
                       failure_text(platform::escaped_exception_text()));
  }
}

}  // namespace qelvo::runtime
