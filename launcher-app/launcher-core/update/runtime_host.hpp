// What the managed update and client recovery need of the launcher runtime. The flows here decide
// (the order of the steps, the guards, which transition follows which result); the runtime only
// carries out: it runs a step under its state mutex through a StateView, applies the named
// transitions, takes and emits snapshots, refreshes the session and emits progress events.
//
// Locking: with_state holds the state mutex for exactly the step it runs; the flows never call
// anything else of the host from inside a step, and never wait (network, hashing, another flow)
// while a step runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/session/session_outcome.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::update {

using session::ClientSelection;

// The client whose verified install could not drop its install marker.
struct PendingRecovery {
  std::string client_root;
  std::uint64_t selection_generation = 0;
};
// Both fields equal, the folders compared component by component.
bool same_pending_recovery(const PendingRecovery& a, const PendingRecovery& b);
// The record names the selection: the same generation and folder.
bool pending_matches_selection(const PendingRecovery& pending, const ClientSelection& selection);

// The runtime's state as one step sees it, valid only inside RuntimeHost::with_state.
class StateView {
 public:
  virtual ~StateView() = default;
  // The configured client folder and the selection generation.
  virtual ClientSelection selection() const = 0;
  virtual bool password_reset_required() const = 0;
  virtual bool activity_set() const = 0;
  virtual bool recovery_required() const = 0;  // phase recoveryRequired
  virtual std::optional<std::string> username() const = 0;
  virtual std::optional<PendingRecovery> pending_recovery() const = 0;
  virtual void set_pending_recovery(std::optional<PendingRecovery> record) = 0;

  // The runtime's named transitions.
  virtual void clear_client_contract() = 0;
  virtual void abandon_managed_update() = 0;
  virtual void begin_session_check(const std::string& username) = 0;
  virtual void apply_assessment(const content_v2::VerifiedRelease& release,
                                assessment::AssessmentVerdict verdict) = 0;
  // The start of the update itself: false (nothing changed) unless the state permits it.
  virtual bool begin_managed_update(std::uint64_t total_bytes) = 0;
  // Progress {finished, total}, only while the update is applying.
  virtual void set_managed_download_progress(std::uint64_t finished, std::uint64_t total) = 0;
  virtual void require_client_recovery() = 0;
  virtual void begin_client_recovery() = 0;
  virtual void end_client_recovery() = 0;
  virtual void enter_maintenance(std::string message, bool auto_retry) = 0;
  virtual void clear_held_access_token() = 0;
  virtual void reset_to_signed_out() = 0;
};

// What a step asks for once it has run: nothing, a snapshot (kept as the host's latest), or a
// snapshot that is also emitted as "state-changed" once the mutex is released.
enum class StateEffect { None, Snapshot, Emit };

// The stages of the overall progress of one managed update.
enum class ManagedStage { VerifyBefore, Download, Apply, VerifyAfter };

class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;

  virtual void with_state(const std::function<StateEffect(StateView&)>& step) = 0;

  // A fresh access token (the session refresh with its own state changes and logging), or the
  // refresh's error text.
  virtual Result<SecretString, std::string> refresh_session() = 0;
  // Deletes the retained session: none, or the deletion's error text.
  virtual std::optional<std::string> forget_retained_session() = 0;
  // The password-reset clean-up; its text ("You must reset your password before you can play.").
  virtual std::string cleanup_password_reset_session() = 0;

  // A new overall-progress record for one managed update (the previous one is dropped).
  virtual void start_managed_progress() = 0;
  // A progress context for one verification pass: "verification-progress" thinned per pass and,
  // with a stage, every step forwarded to the overall progress of the managed update.
  virtual install::ProgressSink verification_pass(std::optional<ManagedStage> stage) = 0;
  virtual void managed_operation_progress(ManagedStage stage, std::string_view operation,
                                          std::string_view target_id, std::uint64_t completed,
                                          std::uint64_t total) = 0;
  virtual void client_files_milestone(ManagedStage stage) = 0;
  virtual void managed_operation_complete() = 0;
  // "download-progress" for base + bytes of total, and the overall progress of the download.
  virtual void download_progress(std::uint64_t base, std::uint64_t total,
                                 std::string_view target_id, std::uint64_t bytes) = 0;
  virtual void show_completion_notification(bool is_repair) = 0;
};

// The fixed values the flows read: paths in the data folder and the service objects.
struct UpdateEnvironment {
  std::string data_dir;        // launch.lock, the repair source folder, the error log
  std::string blob_cache_dir;  // "content-v2"
  std::string pin_path;        // content-v2-pin.json
  std::string receipt_path;    // game-pak-verification-v1.json
  const api::ApiClient* api = nullptr;
  const content_v2::ContentTrustKey* trust_key = nullptr;
  std::string catalog_text;
  files::ClientPlatform platform = files::ClientPlatform::Windows;
  // Raised when the launcher is closing: the file preparation of a client update stops early.
  install::CancelMark cancel;
};

}  // namespace qelvo::update
