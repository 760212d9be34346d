/*
 * Settles the launcher update at start-up, then connects the later update steps and commands to
 * the shared record and the event emitter. A command reads the count and the state together, and
 * building its answer leaves that count in a thread-local note, which must be taken on the same
 * thread. The sink changes the record under its lock and emits separately.
 */
#include "desktop/runtime/flows/launcher_update_runtime.hpp"

#include <utility>

#include "desktop/runtime/state/identity.hpp"
#include "launcher-core/selfupdate/startup.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"

namespace qelvo::runtime {

Result<LauncherUpdateStartUp, StartupStop> run_launcher_update_start_up(
    const std::string& install_dir, const std::string& data_dir, std::string_view update_key_text) {
  auto key = selfupdate::launcher_update_public_key(update_key_text);
  // Two levels: a failed result stops start-up, while a result holding an empty optional goes on
  // and is passed below as false.
  if (!key) return err(StartupStop::failed(key.error().text()));

  auto started = selfupdate::run_launcher_update_startup(
      install_dir, data_dir, std::string(kLauncherVersion), key->has_value());
  if (!started) return err(StartupStop::failed(started.error().text()));
  if (started->recovery_updater_started) {
    return err(StartupStop{StartupStop::Kind::RecoveryHandedOver, {}, 0});
  }
  return LauncherUpdateStartUp{
      std::move(*key), StartupUpdateLock{std::move(started->notice), std::move(started->lock)},
      std::move(started->initial_state)};
}

namespace {
// The launcher-update count noted for the answer of the command running on this thread.
thread_local std::optional<std::uint64_t> t_answered_launcher_update;
}  // namespace

LauncherUpdateRead read_launcher_update(LauncherRuntime& runtime) {
  LauncherUpdateRead read;
  // The count must come first. If a change raised it from 4 to 5 between the two reads, this order
  // pairs 4 with the new state, at worst a needless "newer" verdict; the reverse would pair 5 with
  // the old state and hide that it is stale.
  read.count_before = runtime.events.launcher_update_count();
  auto record = runtime.launcher_update.lock();
  read.state = record->state;
  return read;
}

std::string answer_launcher_update(const selfupdate::LauncherUpdateState& state,
                                   std::uint64_t count_before) {
  t_answered_launcher_update = count_before;
  return selfupdate::launcher_update_state_json(state);
}

std::optional<std::uint64_t> take_answered_launcher_update() {
  // Clearing while reading keeps a later command on this thread from picking up an earlier
  // command's count.
  return std::exchange(t_answered_launcher_update, std::nullopt);
}

void RuntimeLauncherUpdateSink::update_record(
    const std::function<void(selfupdate::LauncherUpdateRecord&)>& change) {
  auto record = rt_.launcher_update.lock();
  // Runs with the record locked, so readers see the whole change or none of it; the callback must
  // not lock the record itself.
  change(*record);
}

void RuntimeLauncherUpdateSink::emit_changed(const selfupdate::LauncherUpdateState& state) {
  // Store the state through update_record before emitting it, or a reader could pair the raised
  // count with the old state.
  rt_.events.emit_launcher_update(selfupdate::launcher_update_state_json(state));
}

void RuntimeLauncherUpdateSink::emit_progress(const selfupdate::DownloadProgress& progress) {
  rt_.events.emit("launcher-update-progress", selfupdate::download_progress_json(progress));
}

}  // namespace qelvo::runtime
