// The runtime's side of the launcher self-update: the start-up steps that settle an interrupted
// update and decide the first update state, the update commands' answer, and the sink through
// which the update steps reach the launcher-update record and the events.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/record/startup_stop.hpp"
#include "launcher-core/selfupdate/context.hpp"

namespace qelvo::runtime {

// What the launcher-update start-up steps give the runtime: the update channel's key (absent in a
// build without one), the install directory's update lock with the recovery's notice, and the first
// update state (stored in the record with no pending release).
struct LauncherUpdateStartUp {
  std::optional<selfupdate::LauncherUpdateTrustKey> key;
  StartupUpdateLock lock;
  selfupdate::LauncherUpdateState initial_state;
};

// The update channel's key (a text that does not decode fails start-up), then the start-up
// recovery in the install directory (which may hand over to a recovery updater: the
// RecoveryHandedOver stop), the updater's error report, the working-folder clean-up and the first
// update state.
Result<LauncherUpdateStartUp, StartupStop> run_launcher_update_start_up(
    const std::string& install_dir, const std::string& data_dir, std::string_view update_key_text);

// The launcher-update state as it stands, with the emitter's "launcher-update-changed" count taken
// before the record was read: a change stored after the count is emitted after it too.
struct LauncherUpdateRead {
  selfupdate::LauncherUpdateState state;
  std::uint64_t count_before = 0;
};
LauncherUpdateRead read_launcher_update(LauncherRuntime& runtime);

// The JSON of the launcher-update state a command answers with; `count_before` is the emitter's
// "launcher-update-changed" count taken no later than the state was read. It is noted for the
// calling thread (commands run one per thread) so the answer's delivery can tell whether a newer
// launcher-update state went out meanwhile (EventEmitter::deliver_answer).
std::string answer_launcher_update(const selfupdate::LauncherUpdateState& state,
                                   std::uint64_t count_before);
// The count noted by the calling thread's last answer_launcher_update, if any; the note is cleared.
std::optional<std::uint64_t> take_answered_launcher_update();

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
