// The launcher's one mutable state record and its named transitions. The record lives inside
// LauncherRuntime under the state mutex; every function here is a plain, synchronous step on a
// record the caller already holds through that mutex. None performs input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/files/file_records.hpp"

namespace qelvo::runtime {

enum class LauncherPhase {
  SignedOut,
  PasswordResetRequired,
  Authenticating,
  Checking,
  Maintenance,
  RecoveryRequired,
  Updating,
  Launching,
  GameRunning,
};

enum class AuthenticationStatus { SignedOut, Authenticating, SignedIn, PasswordResetRequired };

enum class ServiceKind { Unknown, Checking, Available, Unavailable };

enum class ClientDisposition {
  NoClientSelected,
  UpdateAvailable,
  Ready,
  RepairAvailable,
  UnsupportedFiles,
};

enum class ClientActivity { Verifying, SavingRepairData, Applying, Recovering, Launching, Running };

enum class ContentContract { V2 };

enum class ClientAction { ApplyManaged, PlayManaged };

// The client platform a signed release is for.
using ReleasePlatform = files::ClientPlatform;

// The result of assessing the selected client against a release.
using assessment::AssessmentVerdict;

// Phase with its data: maintenance carries a message.
struct Phase {
  LauncherPhase kind = LauncherPhase::SignedOut;
  std::string message;  // maintenance only
  bool operator==(const Phase&) const = default;
};

// Service status with its data: unavailable carries a message and the automatic-retry flag.
struct ServiceStatus {
  ServiceKind kind = ServiceKind::Unknown;
  std::string message;      // unavailable only
  bool auto_retry = false;  // unavailable only
  bool operator==(const ServiceStatus&) const = default;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  bool operator==(const DownloadProgress&) const = default;
};

// The parts of a verified signed release that the state record reads.
struct ReleaseFacts {
  std::uint64_t sequence = 0;
  std::string manifest_sha256;
  ReleasePlatform platform = ReleasePlatform::Windows;
  std::string content_release_id;
};

// Identifies the signed release a permission was granted for.
struct ReleaseBinding {
  std::uint64_t sequence = 0;
  std::string manifest_sha256;
  ReleasePlatform platform = ReleasePlatform::Windows;
  bool operator==(const ReleaseBinding&) const = default;
  static ReleaseBinding of(const ReleaseFacts& release);
};

// The refusal of a state-changing command or flow; see guard.hpp for the texts.
enum class RuntimeGuardError {
  PasswordResetRequired,
  ClientChangeBusy,
  SignOutBusy,
  SignInBusy,
  RefreshBusy,
  InstallationSettingsBusy,
  UpdateNotNeeded,
  PlayNotReady,
};

struct RuntimeState {
  // The first fourteen fields are exactly the snapshot's.
  Phase phase;
  AuthenticationStatus authentication = AuthenticationStatus::SignedOut;
  ServiceStatus service;
  std::optional<ClientDisposition> client_disposition = ClientDisposition::NoClientSelected;
  std::optional<ClientActivity> activity;
  std::optional<ContentContract> content_contract;
  std::optional<ClientAction> client_action;
  std::optional<std::string> username;
  std::optional<std::string> content_version;
  std::optional<DownloadProgress> progress;
  bool client_selected = false;
  bool game_root_configured = false;
  bool platform_ready = true;
  // The number of the newest Play: raised by every `begin_play` that succeeds and never lowered,
  // so each launch has its own number, and a game whose number is below it was followed by a
  // newer Play.
  std::uint64_t launch_number = 0;
  // Release bindings; never part of a snapshot.
  std::optional<ReleaseBinding> ready_release;
  std::optional<ReleaseBinding> play_release;
  std::optional<ReleaseBinding> launch_release;

  bool operator==(const RuntimeState&) const = default;
};

// The value the runtime construction starts from.
RuntimeState initial_runtime_state();

// Transitions (names as the state machine calls them).
void apply_assessment(RuntimeState& s, const ReleaseFacts& release, AssessmentVerdict verdict);
void reset_to_signed_out(RuntimeState& s);
void leave_game_running(RuntimeState& s);
void abandon_play(RuntimeState& s);
void require_client_recovery(RuntimeState& s);
void begin_client_recovery(RuntimeState& s);
void end_client_recovery(RuntimeState& s);
void set_client_selection(RuntimeState& s, bool selected, bool game_root_configured);
void clear_client_contract(RuntimeState& s);
void abandon_managed_update(RuntimeState& s);
// Each returns the refusal, or nothing on success.
std::optional<RuntimeGuardError> begin_play(RuntimeState& s);
std::optional<RuntimeGuardError> begin_launch(RuntimeState& s, const ReleaseFacts& release);
std::optional<RuntimeGuardError> begin_managed_update(RuntimeState& s, std::uint64_t total_bytes);
void clear_client_action(RuntimeState& s);
void leave_maintenance_signed_out(RuntimeState& s);
bool finish_game_run(RuntimeState& s, const ReleaseFacts& release);
void begin_session_check(RuntimeState& s, std::string username);
void enter_maintenance(RuntimeState& s, std::string message, bool auto_retry);
// `enter_maintenance` with an API error's display text; automatic retry exactly for the
// error kind "unavailable".
void enter_maintenance_for_api_error(RuntimeState& s, const std::string& error_text,
                                     bool error_is_unavailable);

// The direct step of `login` before its request: authenticating, service checking, nothing
// running, no action, no contract.
void begin_authentication(RuntimeState& s);
// The direct commit of a changed client folder (before `set_client_selection`).
void reset_client_contract_for_new_root(RuntimeState& s);

}  // namespace qelvo::runtime
