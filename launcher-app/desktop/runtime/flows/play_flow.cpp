// Play: the guard and the first state step, the session refresh, three fetches of the signed
// required release around the Play-time scan and the preparation, the play ticket, the game start
// and the game watch. The scan and the game start run as blocking jobs on this worker: a job that
// fails (something escapes it) abandons Play with its description like any other failure, so the
// state, the client-operation permit and launch.lock are all released; only a game that had
// already started when its start job failed is handed to its watch, which holds launch.lock until
// the game has ended. The state mutex is taken only for short steps; every wait happens with it
// released, and each step after a wait checks again what it depends on.
#include <optional>
#include <string>
#include <utility>

#include "desktop/runtime/flows/assessment_runtime.hpp"
#include "desktop/runtime/flows/client_flows.hpp"
#include "desktop/runtime/flows/game_watch.hpp"
#include "desktop/runtime/flows/play_hook_points.hpp"
#include "desktop/runtime/flows/session_runtime.hpp"
#include "desktop/runtime/flows/update_host.hpp"
#include "desktop/runtime/state/guard.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "launcher-core/api/play_ticket.hpp"
#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/scan.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/errorlog/error_log.hpp"
#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "launcher-core/launch/game_start.hpp"
#include "launcher-core/launch/play_steps.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/managed_update.hpp"
#include "platform/base/job.hpp"
#include "platform/os/known_folders.hpp"

namespace qelvo::runtime {
namespace {

RuntimeError refusal(launch::PlayRefusal r) { return RuntimeError(r); }

// Same release: digest, sequence and platform equal.
bool same_release(const content_v2::VerifiedRelease& a, const content_v2::VerifiedRelease& b) {
  return install::ReleaseBinding::of(a) == install::ReleaseBinding::of(b);
}

// Leaves launching (or verifying) after a failure: `abandon_play` under the v2 contract, else
// phase checking with no activity.
void leave_launching(RuntimeState& rs) {
  if (rs.phase.kind != LauncherPhase::Launching) return;
  if (rs.content_contract == ContentContract::V2) {
    abandon_play(rs);
  } else {
    rs.phase = Phase{LauncherPhase::Checking, {}};
    rs.activity.reset();
  }
}

// The check right before the start: no install marker appeared and every held target is
// unchanged, reported with the assessment's text.
Status<launch::LaunchError> client_still_verified(const install::VerifiedClient& record) {
  auto unchanged = install::check_client_unchanged(record, assessment::verification_checks());
  if (unchanged) return ok_unit;
  install::ClientChangedError changed = std::move(unchanged).error();
  if (changed.kind == install::ClientChangedError::Kind::UnfinishedInstall && changed.unfinished) {
    return err(launch::LaunchError::assessment(
        assessment::ClientAssessmentError::from_unfinished_install(std::move(*changed.unfinished))
            .text()));
  }
  if (changed.client_update) {
    return err(launch::LaunchError::assessment(
        assessment::ClientAssessmentError::client_update(std::move(*changed.client_update))
            .text()));
  }
  return err(launch::LaunchError::assessment(
      assessment::ClientAssessmentError::installed_target_mismatch(files::TargetId::ClientCompact)
          .text()));
}

class PlayRun {
 public:
  PlayRun(LauncherRuntime& rt, OperationLock::Guard operation)
      : rt_(rt), host_(rt), operation_(std::move(operation)) {}

  CommandResult run();

 private:
  // abandon_play under the mutex, then the error.
  CommandResult abandon(RuntimeError error) {
    {
      auto s = rt_.state.lock();
      abandon_play(s->runtime_state);
    }
    return err(std::move(error));
  }
  Result<content_v2::VerifiedRelease, RuntimeError> fetch() {
    auto release = content_v2::fetch_signed_manifest(content_fetch_context(rt_), *token_);
    if (!release) {
      return err(RuntimeError::with_detail(
          RuntimeError::Kind::ContentRelease,
          update::handle_managed_content_error(host_, update_environment(rt_), release.error())));
    }
    return std::move(*release);
  }
  CommandResult ticket_failed(const api::ApiError& error);

  LauncherRuntime& rt_;
  RuntimeUpdateHost host_;
  OperationLock::Guard operation_;
  LauncherConfig config_;
  std::uint64_t generation_ = 0;
  std::uint64_t launch_number_ = 0;  // this Play's, raised by begin_play
  std::optional<SecretString> token_;
};

CommandResult PlayRun::ticket_failed(const api::ApiError& error) {
  switch (launch::ticket_failure_action(error)) {
    case launch::TicketFailureAction::SignOut: {
      {
        auto s = rt_.state.lock();
        s->session_secret.reset();
        reset_to_signed_out(s->runtime_state);
      }
      if (auto forgotten = host_.forget_retained_session()) {
        return err(RuntimeError::with_detail(RuntimeError::Kind::Session, std::move(*forgotten)));
      }
      return err(RuntimeError::of(RuntimeError::Kind::SessionExpired));
    }
    case launch::TicketFailureAction::PasswordReset:
      return err(cleanup_runtime_password_reset(rt_));
    case launch::TicketFailureAction::Maintenance:
    case launch::TicketFailureAction::Abandon: {
      const std::string text = error.text();
      errorlog::append_error_log(rt_.fixed.data_dir, "play ticket", text);
      auto s = rt_.state.lock();
      if (launch::ticket_failure_action(error) == launch::TicketFailureAction::Maintenance) {
        enter_maintenance(s->runtime_state, text, true);
      } else {
        leave_launching(s->runtime_state);
      }
      return err(RuntimeError(error));
    }
  }
  return err(RuntimeError(error));
}

CommandResult PlayRun::run() {
  const RuntimeError not_ready(RuntimeGuardError::PlayNotReady);
  LauncherStateSnapshot started;
  {
    auto s = rt_.state.lock();
    if (begin_play(s->runtime_state)) return err(not_ready);
    launch_number_ = s->runtime_state.launch_number;
    config_ = s->config;
    generation_ = s->selection_generation;
    started = snapshot_of(s->runtime_state);
  }
  emit_state_changed(rt_.events, started);

  auto token = refresh_runtime_session(rt_);
  if (!token) return abandon(std::move(token).error());
  token_ = std::move(*token);

  auto fetch1 = fetch();
  if (!fetch1) return err(std::move(fetch1).error());
  if (!config_.client_root) {
    return abandon(RuntimeError(launch::LaunchError::client_not_selected()));
  }
  const std::string root = *config_.client_root;

  auto launch_lock = locks::take_launch_lock(rt_.fixed.data_dir);
  if (!launch_lock) {
    return abandon(RuntimeError(launch::LaunchError::from_lock_error(launch_lock.error())));
  }
  const assessment::AssessmentEnvironment environment = client_assessment_environment(rt_);
  // The job owns launch.lock: what escapes it releases the lock with the job.
  auto scan_job = run_job([&, lock = std::move(*launch_lock)]() mutable {
    play_hooks::in_scan_job();
    return assessment::scan_client_job(*fetch1, root, std::move(lock), environment.receipt_path,
                                       verification_progress_events(rt_.events));
  });
  if (!scan_job) {
    return abandon(RuntimeError::with_detail(RuntimeError::Kind::Assessment,
                                             std::move(scan_job).error().description));
  }
  auto scanned = std::move(scan_job).value();
  if (!scanned) {
    if (scanned.error().kind() !=
        assessment::ClientAssessmentError::Kind::InstalledTargetMismatch) {
      return abandon(RuntimeError(std::move(scanned).error()));
    }
    auto verdict = assess_runtime_client(rt_, root, *fetch1);
    if (!verdict) {
      return abandon(
          RuntimeError::with_detail(RuntimeError::Kind::Assessment, std::move(verdict).error()));
    }
    {
      auto s = rt_.state.lock();
      apply_assessment(s->runtime_state, release_facts_of(*fetch1), *verdict);
    }
    return err(refusal(launch::PlayRefusal::ClientDoesNotMatchRelease));
  }
  install::VerifiedClient record = std::move(*scanned);
  play_hooks::at(play_hooks::PlayPoint::AfterScan, rt_);

  {
    auto s = rt_.state.lock();
    if (s->selection_generation != generation_ ||
        launch::compare_selected_client(s->config.client_root, root)) {
      abandon_play(s->runtime_state);
      return err(refusal(launch::PlayRefusal::SelectionChanged));
    }
  }

  auto fetch2 = fetch();
  if (!fetch2) return err(std::move(fetch2).error());
  if (fetch2->manifestSha256 != record.binding.manifestSha256 ||
      fetch2->sequence != record.binding.sequence || fetch2->platform != fetch1->platform) {
    return abandon(refusal(launch::PlayRefusal::ReleaseChangedWhileVerifying));
  }

  std::optional<std::string> documents;
  if (auto folder = platform::documents_dir()) documents = std::move(*folder);
  auto executable =
      launch::prepare_play(config_, rt_.fixed.baseline_catalog, record.client_root, documents);
  if (!executable) return abandon(RuntimeError(std::move(executable).error()));
  play_hooks::at(play_hooks::PlayPoint::AfterPreparation, rt_);

  auto fetch3 = fetch();
  if (!fetch3) return err(std::move(fetch3).error());
  if (!same_release(*fetch3, *fetch2)) {
    return abandon(refusal(launch::PlayRefusal::ReleaseChangedWhilePreparing));
  }

  {
    auto s = rt_.state.lock();
    if (begin_launch(s->runtime_state, release_facts_of(*fetch3))) return err(not_ready);
  }
  play_hooks::at(play_hooks::PlayPoint::BeforeTicket, rt_);

  auto ticket = api::play_ticket_request(*rt_.fixed.api_client, *token_);
  if (!ticket) return ticket_failed(ticket.error());

  // The watch takes the game with the verified client: launch.lock and the held files stay held
  // until the game has ended.
  auto watch = [&](launch::LaunchedGame game) {
    spawn_game_watch(
        rt_, GameWatchStart{std::move(*fetch3), generation_, launch_number_, root, std::move(game),
                            HeldClient{std::move(record), std::move(*executable)}});
  };
  launch::StartedGame started_game;
  auto launched = [&]() -> Result<launch::LaunchedGame, launch::LaunchError> {
    if (auto running = launch::refuse_running_client(); !running) {
      return err(std::move(running).error());
    }
    auto job = run_job([&] {
      return launch::start_game(
          *executable, launch::make_ticket_handoff(*ticket, config_, rt_.fixed.data_dir),
          [&record]() { return client_still_verified(record); }, &started_game);
    });
    if (!job) return err(launch::LaunchError::background_task(std::move(job).error().description));
    return std::move(job).value();
  }();
  api::drop_play_ticket(*ticket);
  if (!launched) {
    {
      auto s = rt_.state.lock();
      leave_launching(s->runtime_state);
    }
    // A job that failed after the game had started: the game is not left running unwatched.
    if (started_game.game) watch(std::move(*started_game.game));
    return err(RuntimeError(std::move(launched).error()));
  }

  LauncherStateSnapshot running;
  {
    auto s = rt_.state.lock();
    RuntimeState& rs = s->runtime_state;
    if (rs.phase.kind == LauncherPhase::Launching) {
      rs.phase = Phase{LauncherPhase::GameRunning, {}};
      rs.activity = ClientActivity::Running;
    }
    running = snapshot_of(rs);
  }
  operation_.release();
  watch(std::move(*launched));
  return answer_snapshot(running);
}

}  // namespace

CommandResult run_play(LauncherRuntime& runtime) {
  auto operation = runtime.client_operation_lock.try_acquire();
  if (!operation) return err(RuntimeError(RuntimeGuardError::PlayNotReady));
  return PlayRun(runtime, std::move(*operation)).run();
}

}  // namespace qelvo::runtime
