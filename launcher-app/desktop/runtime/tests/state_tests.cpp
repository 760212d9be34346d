/*
 * Drives the launcher's state transitions and guards directly on plain RuntimeState values,
 * without files, network or threads. Small builders bring a state to ready, to needing an update
 * or to a running game by calling the transitions in their required order, and each test then
 * applies a step and compares fields. A release binding travels through the state as Play
 * advances, from ready to play to launch, and many cases check where it is held or that it was
 * dropped. Transitions that can be refused return an optional error, so a false result means
 * success.
 */
#include <gtest/gtest.h>

#include "desktop/runtime/state/guard.hpp"
#include "desktop/runtime/state/state.hpp"

namespace qelvo::runtime {
namespace {

// The sequence and digest can be varied, but the version text stays "release-7" whatever the
// sequence. release(8) therefore differs from the default only in its sequence number.
ReleaseFacts release(std::uint64_t seq = 7, std::string digest = std::string(64, 'a')) {
  return ReleaseFacts{seq, std::move(digest), ReleasePlatform::Windows, "release-7"};
}

// The order matters: the client must be selected before the assessment, or the Ready verdict would
// bind no release and offer no action. The session check supplies the user name, and the
// assessment completes the sign-in.
RuntimeState ready_state() {
  RuntimeState s = initial_runtime_state();
  set_client_selection(s, true, true);
  begin_session_check(s, "ann");
  apply_assessment(s, release(), AssessmentVerdict::Ready);
  return s;
}

// Takes the same path as ready_state but leaves the verdict to the caller, so one helper can
// produce the result of each verdict.
RuntimeState update_state(AssessmentVerdict verdict = AssessmentVerdict::UpdateAvailable) {
  RuntimeState s = initial_runtime_state();
  set_client_selection(s, true, true);
  begin_session_check(s, "ann");
  apply_assessment(s, release(), verdict);
  return s;
}

RuntimeState running_state() {
  RuntimeState s = ready_state();
  EXPECT_FALSE(begin_play(s));
  // The release must equal the one assessed in ready_state, since begin_launch compares it with
  // the binding that begin_play took over.
  EXPECT_FALSE(begin_launch(s, release()));
  // begin_launch stops at the Launching phase, so the running phase and activity are set by hand
  // here.
  s.phase = Phase{LauncherPhase::GameRunning, {}};
  s.activity = ClientActivity::Running;
  return s;
}

TEST(RuntimeStateTest, InitialValue) {
  RuntimeState s = initial_runtime_state();
  EXPECT_EQ(s.phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedOut);
  EXPECT_EQ(s.service.kind, ServiceKind::Unknown);
  EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected);
  EXPECT_FALSE(s.activity || s.content_contract || s.client_action || s.username ||
               s.content_version || s.progress);
  EXPECT_FALSE(s.client_selected);
  EXPECT_FALSE(s.game_root_configured);
  // The platform counts as ready from the start, so this condition of begin_play holds unless
  // something clears it.
  EXPECT_TRUE(s.platform_ready);
  EXPECT_FALSE(s.ready_release || s.play_release || s.launch_release);
}

// Only the Ready verdict binds a release, as only Play consumes that binding. Unsupported files
// leave no action at all, while update and repair both offer ApplyManaged.
TEST(RuntimeStateTest, ApplyAssessmentVerdicts) {
  struct Case {
    AssessmentVerdict verdict;
    ClientDisposition disposition;
    std::optional<ClientAction> action;
    bool bound;
  };
  const Case cases[] = {
      {AssessmentVerdict::Ready, ClientDisposition::Ready, ClientAction::PlayManaged, true},
      {AssessmentVerdict::UpdateAvailable, ClientDisposition::UpdateAvailable,
       ClientAction::ApplyManaged, false},
      {AssessmentVerdict::RepairAvailable, ClientDisposition::RepairAvailable,
       ClientAction::ApplyManaged, false},
      {AssessmentVerdict::UnsupportedFiles, ClientDisposition::UnsupportedFiles, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    RuntimeState s = update_state(c.verdict);
    EXPECT_EQ(s.client_disposition, c.disposition);
    EXPECT_EQ(s.client_action, c.action);
    EXPECT_EQ(s.ready_release.has_value(), c.bound);
    EXPECT_EQ(s.content_contract, ContentContract::V2);
    EXPECT_EQ(s.content_version, "release-7");
    EXPECT_EQ(s.authentication, AuthenticationStatus::SignedIn);
    EXPECT_EQ(s.service.kind, ServiceKind::Available);
    // The phase stays Checking for every verdict; what the client can do next is told by the
    // disposition and the action, not by the phase.
    EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
    EXPECT_FALSE(s.activity);
  }
}

// Without a selected client the assessment still completes the sign-in and records the contract,
// but its Ready verdict is not applied to the client: no action is offered and no release is
// bound.
TEST(RuntimeStateTest, ApplyAssessmentWithoutSelection) {
  RuntimeState s = initial_runtime_state();
  begin_session_check(s, "ann");
  apply_assessment(s, release(), AssessmentVerdict::Ready);
  EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected);
  EXPECT_FALSE(s.client_action);
  EXPECT_FALSE(s.ready_release);
  EXPECT_EQ(s.content_contract, ContentContract::V2);
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedIn);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
}

// Signing out removes what belongs to the session, namely the user name, action, contract and
// binding. What is known about the client on disk stays, including its selection and its last
// disposition.
TEST(RuntimeStateTest, ResetToSignedOutKeepsVersionAndDisposition) {
  RuntimeState s = ready_state();
  reset_to_signed_out(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedOut);
  EXPECT_EQ(s.service.kind, ServiceKind::Unknown);
  EXPECT_FALSE(s.username || s.client_action || s.content_contract || s.ready_release);
  EXPECT_EQ(s.content_version, "release-7");
  EXPECT_EQ(s.client_disposition, ClientDisposition::Ready);
  EXPECT_TRUE(s.client_selected && s.game_root_configured);
}

TEST(RuntimeStateTest, LeaveGameRunning) {
  RuntimeState s = running_state();
  leave_game_running(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  // The activity becomes Verifying because the files have to be assessed again once the game has
  // ended; the earlier disposition and the launch binding no longer hold.
  EXPECT_EQ(s.activity, ClientActivity::Verifying);
  EXPECT_FALSE(s.client_disposition);  // selected: absent
  EXPECT_FALSE(s.launch_release);

  // Without a contract only the phase and the activity move; bindings survive.
  RuntimeState t = running_state();
  // running_state has a contract from its assessment, so it is removed by hand to reach the other
  // branch, where the activity ends up empty and not Verifying.
  t.content_contract.reset();
  leave_game_running(t);
  EXPECT_EQ(t.phase.kind, LauncherPhase::Checking);
  EXPECT_FALSE(t.activity);
  EXPECT_TRUE(t.launch_release);

  // Not running: nothing.
  RuntimeState u = ready_state();
  // Comparing with a full copy catches a change in any field the state's equality covers, not only
  // in those a test would think to name.
  RuntimeState before = u;
  leave_game_running(u);
  EXPECT_EQ(u, before);
}

TEST(RuntimeStateTest, AbandonPlayOnlyWhileVerifyingOrLaunching) {
  RuntimeState s = ready_state();
  RuntimeState before = s;
  // A ready state has no Play under way, so there is nothing to abandon and the offered Play must
  // survive.
  abandon_play(s);
  EXPECT_EQ(s, before);
  ASSERT_FALSE(begin_play(s));
  abandon_play(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  // The action and the disposition go along with the binding, so the state offers no Play until a
  // new assessment sets them again.
  EXPECT_FALSE(s.activity || s.client_action || s.play_release || s.client_disposition);
}

TEST(RuntimeStateTest, RecoveryTransitions) {
  RuntimeState s = ready_state();
  require_client_recovery(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::RecoveryRequired);
  EXPECT_FALSE(s.content_contract || s.content_version || s.client_action || s.activity);
  begin_client_recovery(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_EQ(s.activity, ClientActivity::Recovering);
  // The phase after recovery depends on the user name: "ann" is still held here, so it is
  // Checking, while the state without a name below returns to SignedOut.
  end_client_recovery(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);  // a user name is held
  EXPECT_FALSE(s.activity);

  RuntimeState t = initial_runtime_state();
  end_client_recovery(t);  // not recovering: nothing
  EXPECT_EQ(t, initial_runtime_state());
  // Recovery can begin without require_client_recovery before it, and also while signed out.
  begin_client_recovery(t);
  end_client_recovery(t);
  EXPECT_EQ(t.phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(t.client_disposition, ClientDisposition::NoClientSelected);
}

TEST(RuntimeStateTest, SetClientSelection) {
  RuntimeState s = initial_runtime_state();
  // Selected but not configured means that a folder was chosen without being accepted as a client.
  // The disposition is then absent, which differs from NoClientSelected.
  set_client_selection(s, true, false);
  EXPECT_FALSE(s.client_disposition);
  EXPECT_TRUE(s.client_selected);
  EXPECT_FALSE(s.game_root_configured);

  RuntimeState r = ready_state();
  // Setting the same selection again must not discard a finished assessment; the disposition,
  // action and binding all stay.
  set_client_selection(r, true, true);
  EXPECT_EQ(r.client_disposition, ClientDisposition::Ready);
  EXPECT_EQ(r.client_action, ClientAction::PlayManaged);
  EXPECT_TRUE(r.ready_release);

  // Deselecting drops the action and the binding too, so no Play can start for a client that is no
  // longer chosen.
  set_client_selection(r, false, false);
  EXPECT_EQ(r.client_disposition, ClientDisposition::NoClientSelected);
  EXPECT_FALSE(r.client_action || r.ready_release);
}

TEST(RuntimeStateTest, ClearClientContract) {
  RuntimeState s = ready_state();
  // With a user name held, the state falls back to Checking with the service still available. The
  // configured flag is cleared, so begin_play is refused until the root is configured again.
  clear_client_contract(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_EQ(s.service.kind, ServiceKind::Available);
  EXPECT_FALSE(s.content_contract || s.content_version || s.client_action || s.ready_release);
  EXPECT_FALSE(s.game_root_configured);

  RuntimeState t = ready_state();
  // Without a user name there is no session to return to, so the same call ends in SignedOut with
  // the service unknown.
  t.username.reset();
  clear_client_contract(t);
  EXPECT_EQ(t.phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(t.service.kind, ServiceKind::Unknown);

  RuntimeState u = ready_state();
  // A pending password reset takes precedence: the call changes nothing at all, so the reset
  // cannot be hidden by a client change.
  u.authentication = AuthenticationStatus::PasswordResetRequired;
  RuntimeState before = u;
  clear_client_contract(u);
  EXPECT_EQ(u, before);
}

TEST(RuntimeStateTest, AbandonManagedUpdate) {
  RuntimeState s = update_state();
  // begin_managed_update sets the Applying activity that abandon_managed_update looks for; without
  // it, as in the second half, the call does nothing.
  ASSERT_FALSE(begin_managed_update(s, 10));
  abandon_managed_update(s);  // activity applying
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_FALSE(s.activity || s.progress);

  RuntimeState t = ready_state();
  RuntimeState before = t;
  abandon_managed_update(t);  // no activity
  EXPECT_EQ(t, before);
}

TEST(RuntimeStateTest, BeginPlayConditions) {
  RuntimeState s = ready_state();
  ASSERT_FALSE(begin_play(s));
  // The binding is moved and not copied, so one assessment can start only one Play.
  EXPECT_FALSE(s.ready_release);
  EXPECT_EQ(s.play_release, ReleaseBinding::of(release()));
  EXPECT_FALSE(s.client_action);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_EQ(s.activity, ClientActivity::Verifying);

  using Breaker = void (*)(RuntimeState&);
  // Each entry spoils exactly one condition of an otherwise ready state, so a refusal can only
  // come from that condition. A new condition in begin_play needs a row here. The lambdas capture
  // nothing, which lets them convert to plain function pointers.
  const Breaker breakers[] = {
      [](RuntimeState& r) { r.content_contract.reset(); },
      [](RuntimeState& r) {
        r.phase = Phase{LauncherPhase::SignedOut, {}};
      },
      [](RuntimeState& r) { r.client_action = ClientAction::ApplyManaged; },
      [](RuntimeState& r) { r.client_disposition = ClientDisposition::UpdateAvailable; },
      [](RuntimeState& r) { r.authentication = AuthenticationStatus::SignedOut; },
      [](RuntimeState& r) {
        r.service = ServiceStatus{ServiceKind::Checking, {}, false};
      },
      [](RuntimeState& r) { r.activity = ClientActivity::Running; },
      [](RuntimeState& r) { r.client_selected = false; },
      [](RuntimeState& r) { r.game_root_configured = false; },
      [](RuntimeState& r) { r.platform_ready = false; },
      [](RuntimeState& r) { r.ready_release.reset(); },
  };
  for (Breaker breaker : breakers) {
    RuntimeState r = ready_state();
    breaker(r);
    RuntimeState before = r;
    EXPECT_EQ(begin_play(r), RuntimeGuardError::PlayNotReady);
    // A refused Play must leave the state untouched, so a caller can report the error without
    // having to restore anything.
    EXPECT_EQ(r, before);
  }
}

TEST(RuntimeStateTest, BeginLaunchNeedsTheSameRelease) {
  RuntimeState s = ready_state();
  ASSERT_FALSE(begin_play(s));
  ASSERT_FALSE(begin_launch(s, release()));
  EXPECT_EQ(s.phase.kind, LauncherPhase::Launching);
  EXPECT_EQ(s.activity, ClientActivity::Launching);
  EXPECT_FALSE(s.play_release);
  EXPECT_EQ(s.launch_release, ReleaseBinding::of(release()));

  RuntimeState t = ready_state();
  ASSERT_FALSE(begin_play(t));
  // Only the last of the 64 digest characters differs and the sequence is still 7, which shows
  // that a matching sequence number is not enough.
  std::string other = std::string(63, 'a') + "b";
  EXPECT_EQ(begin_launch(t, release(7, other)), RuntimeGuardError::PlayNotReady);
  EXPECT_EQ(t.phase.kind, LauncherPhase::Checking);
  // Unlike a refused Play, a refused launch does change the state: the Play already begun is given
  // up, and no binding is left that could start the other release.
  EXPECT_FALSE(t.activity || t.client_action || t.ready_release || t.play_release ||
               t.launch_release);
}

// Every Play that begins takes the next launch number; no other transition changes it, so a game's
// number stays below the state's once a newer Play has begun.
TEST(RuntimeStateTest, EachPlayTakesTheNextLaunchNumber) {
  using Step = void (*)(RuntimeState&);
  // finish_game_run is expected to succeed because running_state launched this very release; with
  // another one it would do nothing and the row would prove little.
  const Step others[] = {
      [](RuntimeState& r) { abandon_play(r); },
      [](RuntimeState& r) { leave_game_running(r); },
      [](RuntimeState& r) { EXPECT_TRUE(finish_game_run(r, release())); },
      [](RuntimeState& r) { reset_to_signed_out(r); },
      [](RuntimeState& r) { clear_client_contract(r); },
      [](RuntimeState& r) { require_client_recovery(r); },
      [](RuntimeState& r) { begin_session_check(r, "ann"); },
      [](RuntimeState& r) { enter_maintenance(r, "down", true); },
      [](RuntimeState& r) { set_client_selection(r, false, false); },
  };
  for (Step step : others) {
    RuntimeState r = running_state();
    // running_state has begun one Play, so each row starts from 1.
    ASSERT_EQ(r.launch_number, 1u);
    step(r);
    EXPECT_EQ(r.launch_number, 1u);
    apply_assessment(r, release(), AssessmentVerdict::Ready);
    EXPECT_EQ(r.launch_number, 1u);
    // These three calls rebuild a playable state whatever the step left behind. The last row, for
    // example, removes the selection, and the assessment just above could then bind no release.
    set_client_selection(r, true, true);
    begin_session_check(r, "ann");
    apply_assessment(r, release(), AssessmentVerdict::Ready);
    ASSERT_FALSE(begin_play(r));
    EXPECT_EQ(r.launch_number, 2u);
    // A refused Play keeps the number.
    EXPECT_EQ(begin_play(r), RuntimeGuardError::PlayNotReady);
    // The number goes from 1 to 2 with the accepted Play, and the second attempt finds the binding
    // already taken, so it is refused before a number is used.
    EXPECT_EQ(r.launch_number, 2u);
  }
}

TEST(RuntimeStateTest, BeginManagedUpdateConditions) {
  for (AssessmentVerdict v :
       {AssessmentVerdict::UpdateAvailable, AssessmentVerdict::RepairAvailable}) {
    RuntimeState s = update_state(v);
    ASSERT_FALSE(begin_managed_update(s, 1234));
    EXPECT_EQ(s.phase.kind, LauncherPhase::Updating);
    EXPECT_EQ(s.activity, ClientActivity::Applying);
    // Progress starts at zero against the total passed in, here 0 of 1234.
    EXPECT_EQ(s.progress, (DownloadProgress{0, 1234}));
    EXPECT_FALSE(s.client_action);
  }
  // A ready client offers Play and not ApplyManaged, so there is nothing to update and the state
  // stays as it was.
  RuntimeState ready = ready_state();
  RuntimeState before = ready;
  EXPECT_EQ(begin_managed_update(ready, 1), RuntimeGuardError::UpdateNotNeeded);
  EXPECT_EQ(ready, before);

  // An activity already under way blocks an update even though one is offered, and so does a root
  // that is not configured. Both give the same UpdateNotNeeded error.
  RuntimeState busy = update_state();
  busy.activity = ClientActivity::Verifying;
  EXPECT_EQ(begin_managed_update(busy, 1), RuntimeGuardError::UpdateNotNeeded);
  RuntimeState unconfigured = update_state();
  unconfigured.game_root_configured = false;
  EXPECT_EQ(begin_managed_update(unconfigured, 1), RuntimeGuardError::UpdateNotNeeded);
}

TEST(RuntimeStateTest, ClearClientActionClearsBindings) {
  RuntimeState s = ready_state();
  // The binding must go with the action, or a release would stay bound with no Play offered for
  // it. The disposition stays, since the client itself has not changed.
  clear_client_action(s);
  EXPECT_FALSE(s.client_action || s.ready_release);
  EXPECT_EQ(s.client_disposition, ClientDisposition::Ready);
}

TEST(RuntimeStateTest, MaintenanceTransitions) {
  RuntimeState s = initial_runtime_state();
  enter_maintenance(s, "down", true);
  // The message is stored twice, in the phase and in the service status; only the service status
  // also holds the retry flag.
  EXPECT_EQ(s.phase, (Phase{LauncherPhase::Maintenance, "down"}));
  EXPECT_EQ(s.service, (ServiceStatus{ServiceKind::Unavailable, "down", true}));
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedOut);
  leave_maintenance_signed_out(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(s.service.kind, ServiceKind::Available);

  RuntimeState t = ready_state();
  // An API error during a session does not sign the user out. It withdraws the action and the
  // binding, so Play cannot start, and the last argument becomes auto_retry.
  enter_maintenance_for_api_error(t, "network request failed: x", false);
  EXPECT_EQ(t.authentication, AuthenticationStatus::SignedIn);
  EXPECT_FALSE(t.service.auto_retry);
  EXPECT_FALSE(t.client_action || t.ready_release);
  EXPECT_EQ(t.content_contract, ContentContract::V2);  // kept
  RuntimeState before = t;
  leave_maintenance_signed_out(t);  // signed in: nothing
  EXPECT_EQ(t, before);

  RuntimeState reset = initial_runtime_state();
  // As with clearing the contract, a pending password reset must not be replaced by another phase,
  // so entering maintenance does nothing.
  reset.authentication = AuthenticationStatus::PasswordResetRequired;
  RuntimeState reset_before = reset;
  enter_maintenance(reset, "down", true);
  EXPECT_EQ(reset, reset_before);
}

TEST(RuntimeStateTest, FinishGameRun) {
  RuntimeState s = running_state();
  // When the release matches the launched one, the state returns straight to Ready with Play
  // offered. leave_game_running instead leaves the client to be verified again.
  EXPECT_TRUE(finish_game_run(s, release()));
  EXPECT_EQ(s.client_disposition, ClientDisposition::Ready);
  EXPECT_EQ(s.client_action, ClientAction::PlayManaged);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_FALSE(s.activity);

  RuntimeState t = running_state();
  RuntimeState before = t;
  // The digest is the same but sequence 8 is not the bound 7, so the call answers false and the
  // game still counts as running. Together with the launch test this shows that both parts of the
  // binding are compared.
  EXPECT_FALSE(finish_game_run(t, release(8)));
  EXPECT_EQ(t, before);
  EXPECT_EQ(t.phase.kind, LauncherPhase::GameRunning);
}

TEST(RuntimeStateTest, BeginSessionCheckKeepsVersionAndDisposition) {
  RuntimeState s = ready_state();
  // A check for another user replaces the name and drops the contract, action and binding, so Play
  // waits for the new assessment. The version and disposition from the last one stay meanwhile.
  begin_session_check(s, "bob");
  EXPECT_EQ(s.username, "bob");
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  EXPECT_EQ(s.service.kind, ServiceKind::Checking);
  EXPECT_EQ(s.activity, ClientActivity::Verifying);
  EXPECT_FALSE(s.content_contract || s.client_action || s.ready_release);
  EXPECT_EQ(s.content_version, "release-7");
  EXPECT_EQ(s.client_disposition, ClientDisposition::Ready);
}

TEST(RuntimeStateTest, DirectStepsOfLoginAndClientChange) {
  RuntimeState s = ready_state();
  // Starting a login clears what would allow Play but keeps the earlier user name and disposition.
  begin_authentication(s);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Authenticating);
  EXPECT_EQ(s.authentication, AuthenticationStatus::Authenticating);
  EXPECT_EQ(s.service.kind, ServiceKind::Checking);
  EXPECT_FALSE(s.client_action || s.content_contract || s.ready_release);
  EXPECT_EQ(s.username, "ann");
  EXPECT_EQ(s.client_disposition, ClientDisposition::Ready);

  RuntimeState t = ready_state();
  // A new root makes everything learned about the old one invalid, so the disposition and version
  // go too. The client stays selected but must be configured again.
  reset_client_contract_for_new_root(t);
  EXPECT_EQ(t.phase.kind, LauncherPhase::Checking);
  EXPECT_FALSE(t.client_disposition || t.content_contract || t.content_version || t.client_action);
  EXPECT_TRUE(t.client_selected);
  EXPECT_FALSE(t.game_root_configured);
}

// These texts are matched word for word, so an edit to a message has to be made here as well.
TEST(GuardTest, Texts) {
  EXPECT_EQ(guard_error_text(RuntimeGuardError::PasswordResetRequired),
            "You must reset your password before you can play.");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::ClientChangeBusy),
            "the selected client cannot change while a client operation is active");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::SignOutBusy),
            "sign out is unavailable while a client operation is active");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::SignInBusy),
            "sign in is unavailable while a client operation is active");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::RefreshBusy),
            "refresh is unavailable while a client operation is active");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::InstallationSettingsBusy),
            "installation settings cannot change while a client operation is active");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::UpdateNotNeeded),
            "update is allowed only when the signed required release needs changes");
  EXPECT_EQ(guard_error_text(RuntimeGuardError::PlayNotReady),
            "play is allowed only when the signed required client and platform are ready");
  // The formatter appends to the string it is given and does not overwrite it; the leading "x"
  // must survive.
  std::string out = "x";
  format_runtime_guard_error(RuntimeGuardError::RefreshBusy, out);
  EXPECT_EQ(out, "xrefresh is unavailable while a client operation is active");
}

TEST(GuardTest, Guards) {
  // An empty result means that the operation is allowed.
  RuntimeState idle = initial_runtime_state();
  EXPECT_FALSE(status_guard(idle));
  EXPECT_FALSE(sign_in_guard(idle));
  EXPECT_FALSE(sign_out_guard(idle));
  EXPECT_FALSE(client_change_guard(idle));

  // The same running activity is reported differently by each guard, so the user is told which
  // operation was refused.
  RuntimeState running = idle;
  running.activity = ClientActivity::Running;
  EXPECT_EQ(status_guard(running), RuntimeGuardError::RefreshBusy);
  EXPECT_EQ(sign_in_guard(running), RuntimeGuardError::SignInBusy);
  EXPECT_EQ(sign_out_guard(running), RuntimeGuardError::SignOutBusy);
  EXPECT_EQ(client_change_guard(running), RuntimeGuardError::ClientChangeBusy);

  // With both obstacles present, the password reset is reported before the busy client.
  RuntimeState both = running;
  both.authentication = AuthenticationStatus::PasswordResetRequired;
  EXPECT_EQ(status_guard(both), RuntimeGuardError::PasswordResetRequired);

  RuntimeState recovery = idle;
  // Recovery has no activity set, so it is the phase that blocks here. Refresh and sign-in remain
  // possible, while signing out and changing the client are refused until recovery is done.
  require_client_recovery(recovery);
  EXPECT_FALSE(status_guard(recovery));
  EXPECT_FALSE(sign_in_guard(recovery));
  EXPECT_EQ(sign_out_guard(recovery), RuntimeGuardError::SignOutBusy);
  EXPECT_EQ(client_change_guard(recovery), RuntimeGuardError::ClientChangeBusy);
}

}  // namespace
}  // namespace qelvo::runtime
