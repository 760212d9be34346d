// The runtime's side of the managed update and client recovery (launcher-core/update): the host
// through which those flows reach the state record (one step at a time under the state mutex, by
// the named transitions), the session refresh, the progress events and the completion
// notification, and the fixed environment they read.
#pragma once

#include <memory>
#include <optional>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/events.hpp"
#include "desktop/runtime/state/snapshot.hpp"
#include "launcher-core/update/runtime_host.hpp"

namespace qelvo::runtime {

// The paths and service objects of `runtime` that the flows read.
update::UpdateEnvironment update_environment(const LauncherRuntime& runtime);

// One host per run of a flow; it refers to `runtime` and lives no longer than the command.
class RuntimeUpdateHost final : public update::RuntimeHost {
 public:
  explicit RuntimeUpdateHost(LauncherRuntime& runtime) : rt_(runtime) {}

  void with_state(const std::function<update::StateEffect(update::StateView&)>& step) override;
  Result<SecretString, std::string> refresh_session() override;
  std::optional<std::string> forget_retained_session() override;
  std::string cleanup_password_reset_session() override;
  void start_managed_progress() override;
  install::ProgressSink verification_pass(std::optional<update::ManagedStage> stage) override;
  void managed_operation_progress(update::ManagedStage stage, std::string_view operation,
                                  std::string_view target_id, std::uint64_t completed,
                                  std::uint64_t total) override;
  void client_files_milestone(update::ManagedStage stage) override;
  void managed_operation_complete() override;
  void download_progress(std::uint64_t base, std::uint64_t total, std::string_view target_id,
                         std::uint64_t bytes) override;
  void show_completion_notification(bool is_repair) override;

  // The snapshot the last step asked for, or the current one when no step did.
  LauncherStateSnapshot latest_snapshot();

 private:
  std::shared_ptr<ManagedProgress> progress();
  LauncherRuntime& rt_;
  std::optional<LauncherStateSnapshot> latest_;
  std::shared_ptr<ManagedProgress> managed_;
};

}  // namespace qelvo::runtime
