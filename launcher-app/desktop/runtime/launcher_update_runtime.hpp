// The runtime's side of the launcher self-update: the start-up steps that settle an interrupted
// update and decide the first update state, the fixed context of the update commands, and the sink
// through which the update steps reach the launcher-update record and the events.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/runtime/build_runtime.hpp"
#include "desktop/runtime/runtime.hpp"
#include "launcher-core/selfupdate/context.hpp"

namespace qelvo::runtime {

// The update channel's key (a text that does not decode fails start-up), then the start-up
// recovery in the install directory (which may hand over to a recovery updater: the
// RecoveryHandedOver stop), the updater's error report, the working-folder clean-up and the first
// update state, stored in the record with no pending release. Needs install_dir and data_dir.
Status<StartupStop> run_launcher_update_start_up(LauncherRuntime& rt,
                                                 std::string_view update_key_text);

// Fills rt.launcher_update_context from the runtime's paths, key and API client (set before).
void fill_launcher_update_context(LauncherRuntime& rt);

// The launcher-update record behind its mutex and the runtime's event emitter.
class RuntimeLauncherUpdateSink final : public selfupdate::LauncherUpdateSink {
 public:
  explicit RuntimeLauncherUpdateSink(LauncherRuntime& rt) : rt_(rt) {}
  void update_record(const std::function<void(selfupdate::LauncherUpdateRecord&)>& change) override;
  void emit_changed(const selfupdate::LauncherUpdateState& state) override;
  void emit_progress(const selfupdate::DownloadProgress& progress) override;

 private:
  LauncherRuntime& rt_;
};

}  // namespace qelvo::runtime
