#include "desktop/runtime/session_flows.hpp"

#include "desktop/runtime/client_check.hpp"
#include "desktop/runtime/client_flows.hpp"
#include "launcher-core/errorlog/error_log.hpp"

namespace qelvo::runtime {
namespace {

LauncherStateSnapshot snapshot_locked(ProtectedState& s) { return snapshot_of(s.runtime_state); }

// The same folder, compared component by component.
bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  auto strip = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(*a) == strip(*b);
}

}  // namespace

void clear_held_access_token(ProtectedState& state) { state.session_secret.reset(); }

void hold_access_token(ProtectedState& state, SecretString token) {
  state.session_secret.reset();
  state.session_secret.emplace(std::move(token));
}

Result<std::optional<StoredSession>, std::string> load_retained_session(LauncherRuntime& rt) {
  auto loaded = rt.credential_store->load();
  if (!loaded) return err(loaded.error().text());
  return std::move(*loaded);
}

Status<std::string> forget_retained_session(LauncherRuntime& rt) {
  auto removed = rt.credential_store->remove();
  if (!removed) {
    return err(
        CredentialStoreError{CredentialStoreError::Kind::StoreUnavailable, removed.error()}.text());
  }
  return ok_unit;
}

namespace {

// The retained session is no longer accepted: back to signed out, forget it, and the text to show.
std::string expire_retained_session(LauncherRuntime& rt) {
  {
    auto s = rt.state.lock();
    clear_held_access_token(*s);
    reset_to_signed_out(s->runtime_state);
  }
  if (auto forgotten = forget_retained_session(rt); !forgotten) {
    return std::move(forgotten).error();
  }
  return "session expired; sign in again";
}

}  // namespace

std::string cleanup_password_reset_session(LauncherRuntime& rt) {
  {
    auto s = rt.state.lock();
    clear_held_access_token(*s);
    RuntimeState& st = s->runtime_state;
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
  if (auto forgotten = forget_retained_session(rt); !forgotten) {
    errorlog::append_error_log(rt.data_dir, "password reset session cleanup", forgotten.error());
  }
  return kPasswordResetText;
}

CommandResult establish_session(LauncherRuntime& rt, api::AuthSession session) {
  // The rotated session is retained before anything else.
  {
    StoredSession stored{SecretString(session.username), session.refresh_token.clone()};
    if (auto kept = rt.credential_store->store(stored); !kept) {
      const std::string text = kept.error().text();
      auto s = rt.state.lock();
      enter_maintenance(s->runtime_state, "OS credential store is unavailable: " + text, false);
      return err(text);
    }
  }
  // The session check begins.
  LauncherStateSnapshot checking;
  {
    auto s = rt.state.lock();
    begin_session_check(s->runtime_state, session.username);
    checking = snapshot_locked(*s);
  }
  emit_state_changed(rt.events, checking);

  // The signed release.
  auto release = fetch_signed_release(rt, session.access_token);
  if (!release) {
    const ReleaseFetchFailure& failure = release.error();
    if (failure.api_kind == api::ApiError::Kind::RetainedSessionInvalid) {
      return err(expire_retained_session(rt));
    }
    if (failure.api_kind == api::ApiError::Kind::PasswordResetRequired) {
      return err(cleanup_password_reset_session(rt));
    }
    {
      auto s = rt.state.lock();
      hold_access_token(*s, std::move(session.access_token));
      enter_maintenance(s->runtime_state, failure.text,
                        failure.api_kind == api::ApiError::Kind::Unavailable);
    }
    return err(failure.text);
  }

  // The access token is held; the selection to assess is read with its generation.
  std::optional<std::string> client_root;
  std::uint64_t generation = 0;
  {
    auto s = rt.state.lock();
    hold_access_token(*s, std::move(session.access_token));
    client_root = s->config.client_root;
    generation = s->selection_generation;
  }
  AssessmentVerdict verdict = AssessmentVerdict::UnsupportedFiles;
  if (client_root) {
    auto assessed = assess_client(rt, *client_root, *release);
    if (!assessed) {
      auto s = rt.state.lock();
      clear_client_contract(s->runtime_state);
      return err(std::move(assessed).error());
    }
    verdict = *assessed;
  }
  // The executable check reads files: it runs before the state mutex is taken, and its result is
  // committed only when the selection it checked is still the current one.
  bool configured = false;
  if (client_root) configured = verify_client_executable(*client_root, rt.baseline_catalog).ok();
  LauncherStateSnapshot result;
  {
    auto s = rt.state.lock();
    if (s->selection_generation != generation || !same_folder(s->config.client_root, client_root)) {
      clear_client_contract(s->runtime_state);
      return err(std::string("the selected client changed while it was being verified"));
    }
    set_client_selection(s->runtime_state, client_root.has_value(), configured);
    apply_assessment(s->runtime_state, *release, verdict);
    result = snapshot_locked(*s);
  }
  return snapshot_to_json(result);
}

CommandResult run_status_refresh(LauncherRuntime& rt) {
  if (auto recovery = recover_client(rt)) return err(std::move(*recovery));
  auto loaded = load_retained_session(rt);
  if (!loaded) {
    errorlog::append_error_log(rt.data_dir, "retained session load", loaded.error());
    auto s = rt.state.lock();
    clear_held_access_token(*s);
    reset_to_signed_out(s->runtime_state);
    return err(std::move(loaded).error());
  }
  if (!*loaded) {
    auto s = rt.state.lock();
    clear_held_access_token(*s);
    reset_to_signed_out(s->runtime_state);
    return err(std::string("sign in again"));
  }
  StoredSession stored = std::move(**loaded);
  LauncherStateSnapshot checking;
  {
    auto s = rt.state.lock();
    begin_session_check(s->runtime_state, std::string(stored.username.view()));
    checking = snapshot_locked(*s);
  }
  emit_state_changed(rt.events, checking);

  auto refreshed = api::refresh_session_request(*rt.api_client, stored.refresh_token);
  if (!refreshed) {
    const api::ApiError& e = refreshed.error();
    switch (e.kind()) {
      case api::ApiError::Kind::RetainedSessionInvalid: {
        return err(expire_retained_session(rt));
      }
      case api::ApiError::Kind::PasswordResetRequired:
        return err(cleanup_password_reset_session(rt));
      default: {
        const std::string text = e.text();
        errorlog::append_error_log(rt.data_dir, "retained session refresh", text);
        auto s = rt.state.lock();
        enter_maintenance_for_api_error(s->runtime_state, text,
                                        e.kind() == api::ApiError::Kind::Unavailable);
        return err(text);
      }
    }
  }
  return establish_session(rt, std::move(*refreshed));
}

}  // namespace qelvo::runtime
