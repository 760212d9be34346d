// The one error type of the runtime's commands. A command fails with a failure of the runtime
// itself (a fixed text, with the values it names), a refusal of a state guard, or the typed error
// of a launcher-core module carried unchanged. text() is the one text the page receives; nothing
// decides by that text: callers that need to tell failures apart read kind(), guard() or module().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/runtime/state/state.hpp"
#include "launcher-core/api/api_error.hpp"
#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/launch/play_steps.hpp"
#include "launcher-core/selfupdate/install_error.hpp"
#include "launcher-core/settings/settings_error.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::runtime {

// A module's typed error, as the module reported it.
using ModuleError =
    std::variant<api::ApiError, launch::LaunchError, launch::PlayRefusal, settings::SettingsError,
                 update::ManagedUpdateError, update::RecoveryError,
                 selfupdate::LauncherInstallError, assessment::ClientAssessmentError,
                 assessment::VerificationReceiptError>;

class RuntimeError {
 public:
  enum class Kind {
    CommandNotFound,        // "Command <command> not found"
    ArgumentsNotJson,       // "invalid args for command `<command>`: <decoder text>"
    MissingKey,             // "command <command> missing required key <key>"
    InvalidArgument,        // "invalid args `<key>` for command `<command>`: <decoder description>"
    CommandNotStarted,      // "could not start the command: <system text>"
    Panicked,               // "command <command> failed unexpectedly: <description>"
    Refused,                // a state guard's refusal: guard()
    SelectionExhausted,     // "client selection generation is exhausted"
    SelectionChanged,       // "the selected client changed while it was being verified"
    ProtonUnavailable,      // "Proton selection is available only on Linux"
    DownloadNotConfigured,  // "the supported client download is not configured"
    OpenPlayerGuide,        // "could not open the player guide: <handler text>"
    OpenUnsupportedClientGuide,   // "could not open the unsupported client guide: <handler text>"
    OpenAccountPage,              // "could not open the account page: <handler text>"
    OpenPasswordResetPage,        // "could not open the password reset page: <handler text>"
    OpenSupportedClientDownload,  // "could not open the supported client download: <handler text>"
    SessionExpired,               // "session expired; sign in again"
    // Flows whose interface reports a text: the text, unchanged.
    Session,         // a session flow (sign-in, refresh, clean-up, sign-out)
    Assessment,      // the client assessment
    ContentRelease,  // the signed release fetch, as the update flows handle it for the player
    Module,          // a module's typed error: module()
  };

  // A module's typed error, or a guard's refusal.
  template <typename E>
  requires std::constructible_from<ModuleError, E>
  explicit RuntimeError(E error) : kind_(Kind::Module), module_(std::move(error)) {}
  explicit RuntimeError(RuntimeGuardError refusal) : kind_(Kind::Refused), guard_(refusal) {}

  // A kind that carries nothing.
  static RuntimeError of(Kind kind) { return RuntimeError(kind); }
  static RuntimeError command_not_found(std::string_view command);
  static RuntimeError arguments_not_json(std::string_view command, std::string decoder_text);
  static RuntimeError missing_key(std::string_view command, std::string_view key);
  static RuntimeError invalid_argument(std::string_view command, std::string_view key,
                                       std::string description);
  static RuntimeError command_not_started(std::string system_text);
  static RuntimeError panicked(std::string_view command, std::string description);
  // The Open* kinds (with the handler's text), Session, Assessment and ContentRelease.
  static RuntimeError with_detail(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  // The command the error names (the argument, start and panic kinds); empty otherwise.
  const std::string& command() const { return command_; }
  // The argument key (MissingKey, InvalidArgument); empty otherwise.
  const std::string& key() const { return key_; }
  // The carried text: decoder, system, handler or flow text, or the panic's description.
  const std::string& detail() const { return detail_; }
  std::optional<RuntimeGuardError> guard() const { return guard_; }
  // The carried module error (Module), or null.
  const ModuleError* module() const { return module_ ? &*module_ : nullptr; }

  // The display text.
  std::string text() const;

 private:
  explicit RuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string command_;
  std::string key_;
  std::string detail_;
  std::optional<RuntimeGuardError> guard_;
  std::optional<ModuleError> module_;
};

}  // namespace qelvo::runtime
