/*
 * Connects the session flows to the state record. `session_context` hands a flow its services and
 * callbacks; the flow answers with an outcome, and `commit` settles that against the current
 * selection, applies token and state under one lock, copies a snapshot and writes the error log
 * after unlocking. An outcome already applied through the context's last callback is marked, so
 * `commit` does not apply it twice. The public entry points differ mainly in what they answer
 * after `commit`.
 */
#include "desktop/runtime/flows/session_runtime.hpp"

#include <optional>
#include <utility>

#include "desktop/runtime/flows/session_client_steps.hpp"
#include "launcher-core/launch/client_executable.hpp"

namespace qelvo::runtime {
namespace {

// The reverse of the translation in session_client_steps.cpp. Both switches need a case for a new
// verdict, or it falls through to UnsupportedFiles.
AssessmentVerdict runtime_verdict(session::AssessmentVerdict verdict) {
  switch (verdict) {
    case session::AssessmentVerdict::Ready:
      return AssessmentVerdict::Ready;
    case session::AssessmentVerdict::UpdateAvailable:
      return AssessmentVerdict::UpdateAvailable;
    case session::AssessmentVerdict::RepairAvailable:
      return AssessmentVerdict::RepairAvailable;
    case session::AssessmentVerdict::UnsupportedFiles:
      return AssessmentVerdict::UnsupportedFiles;
  }
  return AssessmentVerdict::UnsupportedFiles;
}

// The password-reset state: signed out, then phase and authentication passwordResetRequired, the
// service available, no content version, and the client disposition noClientSelected when no
// client is selected (none when one is).
void require_password_reset(RuntimeState& st) {
  // The reset runs first because the assignments below must override what it leaves;
  // `client_selected` is likewise read as it stands after the reset.
  reset_to_signed_out(st);
  st.phase = Phase{LauncherPhase::PasswordResetRequired, {}};
  st.authentication = AuthenticationStatus::PasswordResetRequired;
  st.service = ServiceStatus{ServiceKind::Available, {}, false};
  if (st.client_selected) {
    st.client_disposition.reset();
  } else {
    st.client_disposition = ClientDisposition::NoClientSelected;
  }
  st.content_version.reset();
}

// The held access token as the outcome says; a dropped or replaced token wipes itself.
void change_held_token(ProtectedState& s, session::SessionOutcome& o) {
  switch (o.token) {
    case session::HeldTokenChange::Keep:
      return;
    case session::HeldTokenChange::Clear:
      s.session_secret.reset();
      return;
    case session::HeldTokenChange::Replace:
      s.session_secret.reset();
      s.session_secret.emplace(std::move(o.new_access_token));
      return;
  }
}

// `configured`: the executable check of the assessed folder succeeded (false without a folder).
void change_state(RuntimeState& st, const session::SessionOutcome& o, bool configured) {
  switch (o.change) {
    case session::StateChange::None:
      return;
    case session::StateChange::ResetToSignedOut:
      reset_to_signed_out(st);
      return;
    case session::StateChange::PasswordResetRequired:
      require_password_reset(st);
      return;
    case session::StateChange::EnterMaintenance:
      enter_maintenance(st, o.maintenance_message, o.auto_retry);
      return;
    case session::StateChange::ClearClientContract:
      clear_client_contract(st);
      return;
    case session::StateChange::ApplyAssessment: {
      // An outcome with ApplyAssessment must carry `established`: the selection, the release and
      // the verdict are all taken from it.
      const session::EstablishedSession& e = *o.established;
      set_client_selection(st, e.selection.client_root.has_value(), configured);
      // A session established without a verdict is applied as Ready; whether a folder is selected
      // and its executable checked has already been recorded separately by the line above.
      apply_assessment(st, release_facts_of(e.release),
                       runtime_verdict(e.verdict.value_or(session::AssessmentVerdict::Ready)));
      return;
    }
  }
}

// The outcome applied; the snapshot copied in the same step.
LauncherStateSnapshot commit(LauncherRuntime& rt, session::SessionOutcome& o) {
  // The executable check reads and hashes a file: it runs before the state mutex is taken, on the
  // folder the assessment saw. settle_client_selection below turns the outcome into a cleared
  // contract when that folder is no longer the selected one, so a stale check is never applied.
  bool configured = false;
  if (o.change == session::StateChange::ApplyAssessment && o.established &&
      o.established->selection.client_root) {
    // A failed check does not fail the command: it only leaves `configured` false, the same value
    // as when no folder was assessed.
    configured = launch::verify_client_executable(*o.established->selection.client_root,
                                                  rt.fixed.baseline_catalog)
                     .ok();
  }
  LauncherStateSnapshot snapshot;
  {
    auto s = rt.state.lock();
    // Settling must come before `change_state`, since it may rewrite the outcome's transition.
    // Folder and generation are read under the lock that also applies the result, so the selection
    // cannot change between the comparison and the write.
    session::settle_client_selection(
        o, session::ClientSelection{s->config.client_root, s->selection_generation});
    // Applying a Replace outcome a second time would store a token that has already been moved
    // out. The snapshot below is taken in either case.
    if (!o.applied) {
      change_held_token(*s, o);
      change_state(s->runtime_state, o, configured);
    }
    snapshot = snapshot_of(s->runtime_state);
  }
  session::write_error_log(rt.fixed.data_dir, o);
  return snapshot;
}

RuntimeError session_error(std::string text) {
  return RuntimeError::with_detail(RuntimeError::Kind::Session, std::move(text));
}

}  // namespace

// The context refers to the API client owned by the runtime, so it must not outlive it. The
// platform is fixed to Windows here, although `release_facts_of` can also describe a LinuxProton
// release.
content_v2::ContentFetchContext content_fetch_context(const LauncherRuntime& rt) {
  return content_v2::ContentFetchContext{*rt.fixed.api_client, rt.fixed.content_trust_key,
                                         rt.fixed.content_pin_path, rt.fixed.baseline_catalog,
                                         content_v2::ClientPlatform::Windows};
}

ReleaseFacts release_facts_of(const content_v2::VerifiedRelease& release) {
  return ReleaseFacts{release.sequence, release.manifestSha256,
                      release.platform == content_v2::ClientPlatform::LinuxProton
                          ? ReleasePlatform::LinuxProton
                          : ReleasePlatform::Windows,
                      release.contentReleaseId};
}

session::SessionContext session_context(LauncherRuntime& rt) {
  return session::SessionContext{
      *rt.fixed.api_client,
      *rt.fixed.credential_store,
      [&rt](const SecretString& access_token) {
        // The fetch context is built anew for each fetch, so the callback keeps nothing but the
        // runtime reference.
        return content_v2::fetch_signed_manifest(content_fetch_context(rt), access_token);
      },
      session_client_assessment(rt),
      session_client_recovery(rt),
      [&rt](const std::string& username) {
        LauncherStateSnapshot checking;
        {
          auto s = rt.state.lock();
          begin_session_check(s->runtime_state, username);
          checking = snapshot_of(s->runtime_state);
        }
        // The event is sent from the copied snapshot after the inner block has released the state
        // mutex.
        emit_state_changed(rt.events, checking);
      },
      [&rt](SecretString access_token) {
        auto s = rt.state.lock();
        s->session_secret.reset();
        s->session_secret.emplace(std::move(access_token));
        // Storing the token and reading the selection happen under one lock, so the flow gets a
        // folder and a generation that belong together.
        return session::ClientSelection{s->config.client_root, s->selection_generation};
      },
      [&rt](session::SessionOutcome& o) {
        {
          auto s = rt.state.lock();
          change_held_token(*s, o);
          // No executable check runs on this road, hence `configured` is false.
          change_state(s->runtime_state, o, false);
        }
        // Tells the later `commit` of the same outcome to skip token and state, and only take the
        // snapshot and write the log.
        o.applied = true;
      },
  };
}

CommandResult apply_session_outcome(LauncherRuntime& rt, session::SessionOutcome outcome) {
  const LauncherStateSnapshot snapshot = commit(rt, outcome);
  // The error is answered only after `commit`: a failed command may still have cleared the token
  // or moved the state.
  if (outcome.error) return err(session_error(std::move(*outcome.error)));
  return answer_snapshot(snapshot);
}

Result<SecretString, RuntimeError> refresh_runtime_session(LauncherRuntime& rt) {
  // `commit` follows before the error is looked at, because a failed refresh can also carry a
  // token change or a transition that must reach the record.
  session::RefreshedSession refreshed = session::refresh_session(session_context(rt));
  (void)commit(rt, refreshed.outcome);
  if (refreshed.outcome.error) return err(session_error(std::move(*refreshed.outcome.error)));
  return std::move(refreshed.access_token);
}

RuntimeError cleanup_runtime_password_reset(LauncherRuntime& rt) {
  session::SessionOutcome cleanup = session::cleanup_password_reset_session(session_context(rt));
  (void)commit(rt, cleanup);
  // The clean-up answers an error in every case; without a text in the outcome, its detail is
  // empty.
  return session_error(cleanup.error.value_or(std::string()));
}

}  // namespace qelvo::runtime
