// Sign-in, sign-out, initialize and the status refreshes.
#include "desktop/runtime/client_flows.hpp"
#include "desktop/runtime/commands.hpp"
#include "desktop/runtime/guard.hpp"
#include "desktop/runtime/session_flows.hpp"
#include "launcher-core/errorlog/error_log.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::runtime {
namespace {

std::string text_of(RuntimeGuardError e) { return std::string(guard_error_text(e)); }

template <typename Guard>
std::optional<RuntimeGuardError> check(LauncherRuntime& rt, Guard guard) {
  auto s = rt.state.lock();
  return guard(s->runtime_state);
}

// Removes the game archive verification receipt so the next assessment hashes everything again.
Status<std::string> discard_receipt(const std::string& path) {
  constexpr char kPrefix[] = "the game archive verification receipt could not be accessed: ";
  if (auto len = files::regular_file_len(path); !len) return err(kPrefix + len.error().text());
  if (auto removed = files::remove_regular_file_if_present(path); !removed) {
    return err(kPrefix + removed.error().text());
  }
  return ok_unit;
}

CommandResult refresh_with(CommandContext& ctx, bool discard_first) {
  LauncherRuntime& rt = ctx.runtime;
  if (auto refused = check(rt, status_guard)) return err(text_of(*refused));
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(text_of(RuntimeGuardError::RefreshBusy));
  if (auto refused = check(rt, status_guard)) return err(text_of(*refused));
  if (discard_first) {
    if (auto discarded = discard_receipt(rt.verification_receipt_path); !discarded) {
      return err(std::move(discarded).error());
    }
  }
  return run_status_refresh(rt);
}

}  // namespace

CommandResult cmd_initialize(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  if (auto refused = check(rt, status_guard)) return err(text_of(*refused));
  OperationLock::Guard operation = rt.client_operation_lock.acquire();
  if (auto refused = check(rt, status_guard)) return err(text_of(*refused));
  if (auto recovery = recover_client(rt)) return err(std::move(*recovery));

  auto loaded = load_retained_session(rt);
  if (!loaded) return err(std::move(loaded).error());
  if (!*loaded) return snapshot_to_json(rt.snapshot());
  StoredSession stored = std::move(**loaded);

  LauncherStateSnapshot checking;
  {
    auto s = rt.state.lock();
    begin_session_check(s->runtime_state, std::string(stored.username.view()));
    checking = snapshot_of(s->runtime_state);
  }
  emit_state_changed(rt.events, checking);

  auto refreshed = api::refresh_session_request(*rt.api_client, stored.refresh_token);
  if (refreshed) return establish_session(rt, std::move(*refreshed));
  const api::ApiError& e = refreshed.error();
  switch (e.kind()) {
    case api::ApiError::Kind::PasswordResetRequired:
      (void)cleanup_password_reset_session(rt);
      return snapshot_to_json(rt.snapshot());
    case api::ApiError::Kind::RetainedSessionInvalid: {
      LauncherStateSnapshot signed_out;
      {
        auto s = rt.state.lock();
        clear_held_access_token(*s);
        reset_to_signed_out(s->runtime_state);
        signed_out = snapshot_of(s->runtime_state);
      }
      if (auto forgotten = forget_retained_session(rt); !forgotten) {
        return err(std::move(forgotten).error());
      }
      return snapshot_to_json(signed_out);
    }
    default: {
      LauncherStateSnapshot maintenance;
      {
        auto s = rt.state.lock();
        enter_maintenance_for_api_error(s->runtime_state, e.text(),
                                        e.kind() == api::ApiError::Kind::Unavailable);
        maintenance = snapshot_of(s->runtime_state);
      }
      return snapshot_to_json(maintenance);
    }
  }
}

CommandResult cmd_login(CommandContext& ctx, std::string username, SecretString password) {
  LauncherRuntime& rt = ctx.runtime;
  const std::string busy = text_of(RuntimeGuardError::SignInBusy);
  // The password wipes itself on every path out of here.
  if (check(rt, sign_in_guard)) return err(busy);
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(busy);
  if (check(rt, sign_in_guard)) return err(busy);
  if (auto recovery = recover_client(rt)) return err(std::move(*recovery));
  {
    auto s = rt.state.lock();
    begin_authentication(s->runtime_state);
  }
  auto session =
      api::sign_in_request(*rt.api_client, std::string(utf8::trim_white_space(username)), password);
  password.clear();
  if (session) return establish_session(rt, std::move(*session));
  const api::ApiError& e = session.error();
  switch (e.kind()) {
    case api::ApiError::Kind::InvalidCredentials: {
      auto s = rt.state.lock();
      clear_held_access_token(*s);
      reset_to_signed_out(s->runtime_state);
      return err(e.text());
    }
    case api::ApiError::Kind::PasswordResetRequired:
      return err(cleanup_password_reset_session(rt));
    default: {
      const std::string text = e.text();
      errorlog::append_error_log(rt.data_dir, "login session", text);
      auto s = rt.state.lock();
      enter_maintenance_for_api_error(s->runtime_state, text,
                                      e.kind() == api::ApiError::Kind::Unavailable);
      return err(text);
    }
  }
}

CommandResult cmd_logout(CommandContext& ctx) {
  LauncherRuntime& rt = ctx.runtime;
  const std::string busy = text_of(RuntimeGuardError::SignOutBusy);
  if (check(rt, sign_out_guard)) return err(busy);
  auto operation = rt.client_operation_lock.try_acquire();
  if (!operation) return err(busy);
  std::optional<SecretString> secret;
  LauncherStateSnapshot signed_out;
  {
    auto s = rt.state.lock();
    if (sign_out_guard(s->runtime_state)) return err(busy);
    secret = std::move(s->session_secret);
    s->session_secret.reset();
    reset_to_signed_out(s->runtime_state);
    signed_out = snapshot_of(s->runtime_state);
  }
  if (secret) (void)api::sign_out_request(*rt.api_client, *secret);  // outcome ignored
  auto forgotten = forget_retained_session(rt);
  secret.reset();
  if (!forgotten) return err(std::move(forgotten).error());
  return snapshot_to_json(signed_out);
}

CommandResult cmd_refresh_status(CommandContext& ctx) { return refresh_with(ctx, false); }

CommandResult cmd_force_full_verification(CommandContext& ctx) { return refresh_with(ctx, true); }

CommandResult cmd_update_client(CommandContext& ctx) {
  auto operation = ctx.runtime.client_operation_lock.try_acquire();
  if (!operation) return err(text_of(RuntimeGuardError::UpdateNotNeeded));
  return run_managed_update(ctx.runtime);
}

CommandResult cmd_play(CommandContext& ctx) { return run_play(ctx.runtime); }

}  // namespace qelvo::runtime
