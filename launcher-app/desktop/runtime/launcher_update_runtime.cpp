#include "desktop/runtime/launcher_update_runtime.hpp"

#include <unistd.h>

#include <utility>

#include "desktop/runtime/identity.hpp"
#include "launcher-core/selfupdate/startup.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"

namespace qelvo::runtime {

Status<StartupStop> run_launcher_update_start_up(LauncherRuntime& rt,
                                                 std::string_view update_key_text) {
  auto key = selfupdate::launcher_update_public_key(update_key_text);
  if (!key) return err(StartupStop::failed(key.error().text()));
  rt.update_public_key = std::move(*key);

  auto started = selfupdate::run_launcher_update_startup(rt.install_dir, rt.data_dir,
                                                         std::string(kLauncherVersion),
                                                         rt.update_public_key.has_value());
  if (!started) return err(StartupStop::failed(started.error().text()));
  if (started->recovery_updater_started) {
    return err(StartupStop{StartupStop::Kind::RecoveryHandedOver, {}, 0});
  }
  rt.startup_update_lock = StartupUpdateLock{std::move(started->notice), std::move(started->lock)};
  auto record = rt.launcher_update.lock();
  record->state = std::move(started->initial_state);
  record->pending.reset();
  return ok_unit;
}

void fill_launcher_update_context(LauncherRuntime& rt) {
  selfupdate::LauncherUpdateContext& c = rt.launcher_update_context;
  c.api = rt.api_client.get();
  c.trust_key = rt.update_public_key ? &*rt.update_public_key : nullptr;
  c.current_version = std::string(kLauncherVersion);
  c.data_dir = rt.data_dir;
  c.install_dir = rt.install_dir;
  c.launcher_executable = rt.launcher_executable;
  c.updater_executable = rt.updater_executable;
  c.process_id = static_cast<std::uint32_t>(::getpid());
}

void RuntimeLauncherUpdateSink::update_record(
    const std::function<void(selfupdate::LauncherUpdateRecord&)>& change) {
  auto record = rt_.launcher_update.lock();
  change(*record);
}

void RuntimeLauncherUpdateSink::emit_changed(const selfupdate::LauncherUpdateState& state) {
  rt_.events.emit("launcher-update-changed", selfupdate::launcher_update_state_json(state));
}

void RuntimeLauncherUpdateSink::emit_progress(const selfupdate::DownloadProgress& progress) {
  rt_.events.emit("launcher-update-progress", selfupdate::download_progress_json(progress));
}

}  // namespace qelvo::runtime
