/*
 * Decides from a RuntimeState whether a command may start, and supplies the wording of a refusal.
 * A guard returns no value to allow and an error to refuse. The guards take no lock, so an answer
 * holds only while the caller keeps the state from changing.
 */
#include "desktop/runtime/state/guard.hpp"

namespace qelvo::runtime {

std::string_view guard_error_text(RuntimeGuardError error) {
  switch (error) {
    case RuntimeGuardError::PasswordResetRequired:
      return "You must reset your password before you can play.";
    case RuntimeGuardError::ClientChangeBusy:
      return "the selected client cannot change while a client operation is active";
    case RuntimeGuardError::SignOutBusy:
      return "sign out is unavailable while a client operation is active";
    case RuntimeGuardError::SignInBusy:
      return "sign in is unavailable while a client operation is active";
    case RuntimeGuardError::RefreshBusy:
      return "refresh is unavailable while a client operation is active";
    case RuntimeGuardError::InstallationSettingsBusy:
      return "installation settings cannot change while a client operation is active";
    case RuntimeGuardError::UpdateNotNeeded:
      return "update is allowed only when the signed required release needs changes";
    case RuntimeGuardError::PlayNotReady:
      return "play is allowed only when the signed required client and platform are ready";
  }
  // Reached only by a value that no case names. The other results view string literals, so they
  // stay valid for the whole run.
  return {};
}

void format_runtime_guard_error(RuntimeGuardError error, std::string& out) {
  out.append(guard_error_text(error));
}

std::optional<RuntimeGuardError> status_guard(const RuntimeState& s) {
  // Tested before the activity, so when both hold the password reset is reported.
  if (s.authentication == AuthenticationStatus::PasswordResetRequired) {
    return RuntimeGuardError::PasswordResetRequired;
  }
  if (s.activity) return RuntimeGuardError::RefreshBusy;
  return std::nullopt;
}

std::optional<RuntimeGuardError> sign_in_guard(const RuntimeState& s) {
  // The phase is not tested, so RecoveryRequired alone does not refuse a sign-in.
  if (s.activity) return RuntimeGuardError::SignInBusy;
  return std::nullopt;
}

std::optional<RuntimeGuardError> sign_out_guard(const RuntimeState& s) {
  // Recovery refuses even with no activity running, and with the same error.
  if (s.activity || s.phase.kind == LauncherPhase::RecoveryRequired) {
    return RuntimeGuardError::SignOutBusy;
  }
  return std::nullopt;
}

std::optional<RuntimeGuardError> client_change_guard(const RuntimeState& s) {
  if (s.activity || s.phase.kind == LauncherPhase::RecoveryRequired) {
    return RuntimeGuardError::ClientChangeBusy;
  }
  return std::nullopt;
}

}  // namespace qelvo::runtime
