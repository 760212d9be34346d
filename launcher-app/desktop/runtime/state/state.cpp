/*
 * Moves the launcher's state record from one step to the next: session, assessment, update, play,
 * recovery and maintenance. The functions edit the record in place and take no lock, so the caller
 * must hold the state mutex. An assessment offers an action; begin_play or begin_managed_update
 * tests the whole record before using it up. For Play the assessed release travels from
 * ready_release through play_release to launch_release, so each later step can check that it still
 * concerns the same release. The abandon, end and finish functions first test that their own
 * operation is still current, so a late call leaves a newer state alone.
 */
#include "desktop/runtime/state/state.hpp"

#include <utility>

namespace qelvo::runtime {
namespace {

// The offered action and the three release bindings go together: a binding left behind could let a
// later begin_launch or finish_game_run match a release that no longer applies.
void clear_action(RuntimeState& s) {
  s.client_action.reset();
  s.ready_release.reset();
  s.play_release.reset();
  s.launch_release.reset();
}

// With a client selected the disposition becomes empty, meaning not assessed yet; without one it
// is known at once.
void reset_disposition(RuntimeState& s) {
  if (s.client_selected) {
    s.client_disposition.reset();
  } else {
    s.client_disposition = ClientDisposition::NoClientSelected;
  }
}

// Replaces the whole Phase, so a maintenance message does not linger in the next phase.
// set_service does the same for the service's message and its retry flag.
void set_phase(RuntimeState& s, LauncherPhase kind) { s.phase = Phase{kind, {}}; }

void set_service(RuntimeState& s, ServiceKind kind) { s.service = ServiceStatus{kind, {}, false}; }

}  // namespace

ReleaseBinding ReleaseBinding::of(const ReleaseFacts& release) {
  return ReleaseBinding{release.sequence, release.manifest_sha256, release.platform};
}

RuntimeState initial_runtime_state() { return RuntimeState{}; }

// Ends a check by clearing the activity, which begin_play and begin_managed_update require to be
// empty. The old action is dropped first, so the bindings left afterwards come from this verdict
// alone.
void apply_assessment(RuntimeState& s, const ReleaseFacts& release, AssessmentVerdict verdict) {
  clear_action(s);
  s.content_contract = ContentContract::V2;
  s.content_version = release.content_release_id;
  s.authentication = AuthenticationStatus::SignedIn;
  set_service(s, ServiceKind::Available);
  set_phase(s, LauncherPhase::Checking);
  s.activity.reset();
  s.progress.reset();
  // Without a client the verdict is ignored and no action is offered.
  if (!s.client_selected) {
    s.client_disposition = ClientDisposition::NoClientSelected;
    return;
  }
  switch (verdict) {
    case AssessmentVerdict::Ready:
      s.client_disposition = ClientDisposition::Ready;
      s.client_action = ClientAction::PlayManaged;
      s.ready_release = ReleaseBinding::of(release);
      break;
    case AssessmentVerdict::UpdateAvailable:
      s.client_disposition = ClientDisposition::UpdateAvailable;
      s.client_action = ClientAction::ApplyManaged;
      break;
    case AssessmentVerdict::RepairAvailable:
      s.client_disposition = ClientDisposition::RepairAvailable;
      s.client_action = ClientAction::ApplyManaged;
      break;
    // No action is set here: with these files neither Play nor an update can begin.
    case AssessmentVerdict::UnsupportedFiles:
      s.client_disposition = ClientDisposition::UnsupportedFiles;
      break;
  }
}

// Client selection, disposition and content version survive a sign-out; the action does not, so a
// new assessment is needed before Play.
void reset_to_signed_out(RuntimeState& s) {
  set_phase(s, LauncherPhase::SignedOut);
  s.authentication = AuthenticationStatus::SignedOut;
  set_service(s, ServiceKind::Unknown);
  s.username.reset();
  s.progress.reset();
  s.content_contract.reset();
  clear_action(s);
  s.activity.reset();
}

void leave_game_running(RuntimeState& s) {
  if (s.phase.kind != LauncherPhase::GameRunning) return;
  if (s.content_contract == ContentContract::V2) {
    clear_action(s);
    set_phase(s, LauncherPhase::Checking);
    reset_disposition(s);
    // The V2 path stays busy after the game ends, and begin_play refuses until an assessment
    // clears this activity.
    s.activity = ClientActivity::Verifying;
    s.progress.reset();
  } else {
    set_phase(s, LauncherPhase::Checking);
    s.activity.reset();
  }
}

// Undoes a Play that is still being verified or launched. Once the activity is Running it does
// nothing, so a started game keeps its state.
void abandon_play(RuntimeState& s) {
  if (s.content_contract != ContentContract::V2) return;
  if (s.activity != ClientActivity::Verifying && s.activity != ClientActivity::Launching) return;
  clear_action(s);
  set_phase(s, LauncherPhase::Checking);
  reset_disposition(s);
  s.activity.reset();
  s.progress.reset();
}

// Dropping the contract as well as the action closes both begin_play and begin_managed_update,
// which demand V2. Authentication and service are left as they were.
void require_client_recovery(RuntimeState& s) {
  clear_action(s);
  set_phase(s, LauncherPhase::RecoveryRequired);
  reset_disposition(s);
  s.activity.reset();
  s.content_contract.reset();
  s.content_version.reset();
  s.progress.reset();
}

void begin_client_recovery(RuntimeState& s) {
  clear_action(s);
  set_phase(s, LauncherPhase::Checking);
  reset_disposition(s);
  s.activity = ClientActivity::Recovering;
  s.content_contract.reset();
  s.content_version.reset();
  s.progress.reset();
}

void end_client_recovery(RuntimeState& s) {
  // If require_client_recovery ran in the meantime, the activity is already empty and
  // RecoveryRequired must stand.
  if (s.activity != ClientActivity::Recovering) return;
  clear_action(s);
  set_phase(s, s.username ? LauncherPhase::Checking : LauncherPhase::SignedOut);
  reset_disposition(s);
  s.activity.reset();
  s.content_contract.reset();
  s.content_version.reset();
  s.progress.reset();
}

void set_client_selection(RuntimeState& s, bool selected, bool game_root_configured) {
  s.client_selected = selected;
  s.game_root_configured = game_root_configured;
  s.platform_ready = true;
  if (selected) {
    // Only the marker for a missing client is removed; a disposition such as Ready survives when
    // the same selection is reported again.
    if (s.client_disposition == ClientDisposition::NoClientSelected) s.client_disposition.reset();
  } else {
    s.client_disposition = ClientDisposition::NoClientSelected;
    clear_action(s);
  }
}

// A required password reset outranks the client's state, so nothing is touched then. Otherwise the
// phase and service follow from whether a username is known, and game_root_configured stays false
// until set_client_selection sets it again.
void clear_client_contract(RuntimeState& s) {
  if (s.authentication == AuthenticationStatus::PasswordResetRequired) return;
  clear_action(s);
  if (s.username) {
    set_phase(s, LauncherPhase::Checking);
    set_service(s, ServiceKind::Available);
  } else {
    set_phase(s, LauncherPhase::SignedOut);
    set_service(s, ServiceKind::Unknown);
  }
  reset_disposition(s);
  s.content_contract.reset();
  s.content_version.reset();
  s.game_root_configured = false;
  s.activity.reset();
  s.progress.reset();
}

void abandon_managed_update(RuntimeState& s) {
  if (s.content_contract != ContentContract::V2) return;
  if (s.activity != ClientActivity::Verifying && s.activity != ClientActivity::Applying) return;
  clear_action(s);
  set_phase(s, LauncherPhase::Checking);
  reset_disposition(s);
  s.activity.reset();
  s.progress.reset();
}

// Any failed condition gives the same refusal and leaves the record unchanged, the launch number
// included.
std::optional<RuntimeGuardError> begin_play(RuntimeState& s) {
  const bool permitted =
      s.content_contract == ContentContract::V2 && s.phase.kind == LauncherPhase::Checking &&
      s.client_action == ClientAction::PlayManaged &&
      s.client_disposition == ClientDisposition::Ready &&
      s.authentication == AuthenticationStatus::SignedIn &&
      s.service.kind == ServiceKind::Available && !s.activity && s.client_selected &&
      s.game_root_configured && s.platform_ready && s.ready_release.has_value();
  if (!permitted) return RuntimeGuardError::PlayNotReady;
  s.play_release = std::move(s.ready_release);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly; otherwise
  // ready_release would still count as present.
  s.ready_release.reset();
  s.client_action.reset();
  s.activity = ClientActivity::Verifying;
  s.progress.reset();
  // Counts accepted Plays only: after number 3 a refused attempt keeps 3 and the next accepted one
  // gets 4.
  ++s.launch_number;
  return std::nullopt;
}

// Second step of Play, after begin_play: the release about to start must equal the one bound
// there. An empty play_release equals no binding, so a launch without a preceding begin_play is
// refused.
std::optional<RuntimeGuardError> begin_launch(RuntimeState& s, const ReleaseFacts& release) {
  const bool permitted = s.content_contract == ContentContract::V2 &&
                         s.phase.kind == LauncherPhase::Checking &&
                         s.activity == ClientActivity::Verifying &&
                         s.authentication == AuthenticationStatus::SignedIn &&
                         s.service.kind == ServiceKind::Available && s.game_root_configured &&
                         s.platform_ready && s.play_release == ReleaseBinding::of(release);
  if (!permitted) {
    // Unlike in begin_play, a refusal here also undoes the attempt, so a new assessment has to
    // offer Play again.
    abandon_play(s);
    return RuntimeGuardError::PlayNotReady;
  }
  s.play_release.reset();
  s.launch_release = ReleaseBinding::of(release);
  set_phase(s, LauncherPhase::Launching);
  s.activity = ClientActivity::Launching;
  return std::nullopt;
}

std::optional<RuntimeGuardError> begin_managed_update(RuntimeState& s, std::uint64_t total_bytes) {
  const bool permitted = s.content_contract == ContentContract::V2 &&
                         s.phase.kind == LauncherPhase::Checking &&
                         s.client_action == ClientAction::ApplyManaged &&
                         s.authentication == AuthenticationStatus::SignedIn &&
                         s.service.kind == ServiceKind::Available && !s.activity &&
                         s.client_selected && s.game_root_configured &&
                         (s.client_disposition == ClientDisposition::UpdateAvailable ||
                          s.client_disposition == ClientDisposition::RepairAvailable);
  if (!permitted) return RuntimeGuardError::UpdateNotNeeded;
  // The offer is used up before the work starts; a second call finds no action and an activity
  // set, and gets UpdateNotNeeded.
  clear_action(s);
  set_phase(s, LauncherPhase::Updating);
  s.activity = ClientActivity::Applying;
  s.progress = DownloadProgress{0, total_bytes};
  return std::nullopt;
}

void clear_client_action(RuntimeState& s) { clear_action(s); }

// Acts only when nobody is signed in. The service becomes Available here, whereas
// reset_to_signed_out makes it Unknown.
void leave_maintenance_signed_out(RuntimeState& s) {
  if (s.phase.kind != LauncherPhase::Maintenance) return;
  if (s.authentication != AuthenticationStatus::SignedOut) return;
  set_phase(s, LauncherPhase::SignedOut);
  set_service(s, ServiceKind::Available);
  s.activity.reset();
  s.progress.reset();
}

// Returns false, changing nothing, unless this very run is still the current one. A success clears
// launch_release and leaves the GameRunning phase, so a repeated call for the same run returns
// false.
bool finish_game_run(RuntimeState& s, const ReleaseFacts& release) {
  const bool same_run = s.phase.kind == LauncherPhase::GameRunning &&
                        s.activity == ClientActivity::Running && s.content_contract.has_value() &&
                        s.launch_release == ReleaseBinding::of(release);
  if (!same_run) return false;
  leave_game_running(s);
  // The release is taken as Ready without a new verdict from outside, which binds ready_release
  // again and lets the next Play begin.
  apply_assessment(s, release, AssessmentVerdict::Ready);
  return true;
}

// The user counts as signed in while the service is still Checking, so no action can begin before
// an assessment or a maintenance state ends the check.
void begin_session_check(RuntimeState& s, std::string username) {
  clear_action(s);
  s.username = std::move(username);
  set_phase(s, LauncherPhase::Checking);
  s.authentication = AuthenticationStatus::SignedIn;
  set_service(s, ServiceKind::Checking);
  s.activity = ClientActivity::Verifying;
  s.content_contract.reset();
  s.progress.reset();
}

void enter_maintenance(RuntimeState& s, std::string message, bool auto_retry) {
  if (s.authentication == AuthenticationStatus::PasswordResetRequired) return;
  clear_action(s);
  // The message is copied here and moved into the service two statements later; in the reverse
  // order the phase could end up with an emptied text.
  s.phase = Phase{LauncherPhase::Maintenance, message};
  s.authentication = s.username ? AuthenticationStatus::SignedIn : AuthenticationStatus::SignedOut;
  s.service = ServiceStatus{ServiceKind::Unavailable, std::move(message), auto_retry};
  s.activity.reset();
  s.progress.reset();
}

void enter_maintenance_for_api_error(RuntimeState& s, const std::string& error_text,
                                     bool error_is_unavailable) {
  enter_maintenance(s, error_text, error_is_unavailable);
}

void begin_authentication(RuntimeState& s) {
  set_phase(s, LauncherPhase::Authenticating);
  s.authentication = AuthenticationStatus::Authenticating;
  set_service(s, ServiceKind::Checking);
  s.activity.reset();
  clear_action(s);
  s.content_contract.reset();
  s.progress.reset();
}

// The disposition becomes empty, not NoClientSelected, because a client is selected but not
// assessed. Play and update stay refused until the root is reported as configured and a new
// assessment offers an action.
void reset_client_contract_for_new_root(RuntimeState& s) {
  clear_action(s);
  s.client_disposition.reset();
  s.content_contract.reset();
  s.content_version.reset();
  s.progress.reset();
  s.activity.reset();
  s.game_root_configured = false;
  s.client_selected = true;
  set_phase(s, s.username ? LauncherPhase::Checking : LauncherPhase::SignedOut);
}

}  // namespace qelvo::runtime
