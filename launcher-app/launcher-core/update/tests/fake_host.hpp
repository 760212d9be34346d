// A stand-in for the launcher runtime as the update flows see it: a small state record with the
// named transitions recorded in order, a session refresh that signs in at the local service, and
// every progress event kept for the checks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/update/runtime_host.hpp"

namespace qelvo::update::testing {

struct FakeState {
  std::optional<std::string> client_root;
  std::uint64_t generation = 1;
  bool password_reset = false;
  bool activity = false;
  bool recovery_required = false;
  std::optional<std::string> username = std::string("ann");
  std::optional<PendingRecovery> pending;
  std::optional<std::string> disposition;  // "ready", "updateAvailable", ... after apply_assessment
  bool updating = false;
  std::uint64_t progress_finished = 0;
  std::uint64_t progress_total = 0;
  bool token_held = true;
  bool signed_in = true;
  std::optional<std::string> maintenance;
};

struct ProgressRecord {
  std::string kind;  // "operation", "milestone", "complete", "download", "verification"
  std::string name;
  std::string target;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

class FakeHost final : public RuntimeHost, private StateView {
 public:
  FakeState state;
  std::vector<std::string> transitions;  // in order
  int emitted = 0;
  int snapshots = 0;
  std::vector<ProgressRecord> progress;
  std::vector<bool> notifications;  // is_repair of each
  // The session refresh: signs in at the service (when set) or fails with this text.
  const api::ApiClient* api = nullptr;
  std::string account_name = "ann";
  std::string account_password = "pw";
  std::optional<std::string> refresh_failure;
  int refreshes = 0;
  int forgets = 0;
  int password_cleanups = 0;
  // Runs inside a with_state step before the flow's own code, once (to change the selection).
  std::function<void(FakeState&)> before_step;
  int step_count = 0;
  // When step_count reaches this value (the step about to run is that one), the selection
  // generation goes up by one before the flow's own code: the folder was chosen again meanwhile.
  int change_selection_at_step = 0;
  // Called (without the record's lock) after each progress record is kept.
  std::function<void(const ProgressRecord&)> on_progress;

  void with_state(const std::function<StateEffect(StateView&)>& step) override;
  Result<SecretString, std::string> refresh_session() override;
  std::optional<std::string> forget_retained_session() override;
  std::string cleanup_password_reset_session() override;
  void start_managed_progress() override;
  install::ProgressSink verification_pass(std::optional<ManagedStage> stage) override;
  void managed_operation_progress(ManagedStage stage, std::string_view operation,
                                  std::string_view target_id, std::uint64_t completed,
                                  std::uint64_t total) override;
  void client_files_milestone(ManagedStage stage) override;
  void managed_operation_complete() override;
  void download_progress(std::uint64_t base, std::uint64_t total, std::string_view target_id,
                         std::uint64_t bytes) override;
  void show_completion_notification(bool is_repair) override;

  // The milestone values sent ("client-files" and "complete"), in order.
  std::vector<std::uint64_t> milestones() const;
  bool saw(const std::string& transition) const;

 private:
  ClientSelection selection() const override;
  bool password_reset_required() const override { return state.password_reset; }
  bool activity_set() const override { return state.activity; }
  bool recovery_required() const override { return state.recovery_required; }
  std::optional<std::string> username() const override { return state.username; }
  std::optional<PendingRecovery> pending_recovery() const override { return state.pending; }
  void set_pending_recovery(std::optional<PendingRecovery> record) override;
  void clear_client_contract() override;
  void abandon_managed_update() override;
  void begin_session_check(const std::string& username) override;
  void apply_assessment(const content_v2::VerifiedRelease& release,
                        assessment::AssessmentVerdict verdict) override;
  bool begin_managed_update(std::uint64_t total_bytes) override;
  void set_managed_download_progress(std::uint64_t finished, std::uint64_t total) override;
  void require_client_recovery() override;
  void begin_client_recovery() override;
  void end_client_recovery() override;
  void enter_maintenance(std::string message, bool auto_retry) override;
  void clear_held_access_token() override;
  void reset_to_signed_out() override;

  mutable std::mutex mutex_;
  std::optional<unsigned> last_overall_;
};

}  // namespace qelvo::update::testing
