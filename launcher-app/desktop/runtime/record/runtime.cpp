#include "desktop/runtime/record/runtime.hpp"

#include <utility>

#include "desktop/runtime/record/launcher_update_context.hpp"

namespace qelvo::runtime {

LauncherRuntime::LauncherRuntime(RuntimeFixed fixed_part, StartupHolds holds)
    : fixed(std::move(fixed_part)),
      launcher_update_context(launcher_update_context_of(fixed)),
      holds_(std::move(holds)) {}

LauncherRuntime::~LauncherRuntime() {
  // A watch uses the state and the events: no part of the runtime ends before its threads.
  game_watches.join_all();
  wipe_session_secret();
  holds_.instance_lock.release();
  if (holds_.startup_update_lock) {
    holds_.startup_update_lock->notice.reset();
    holds_.startup_update_lock->lock.release();
  }
}

void LauncherRuntime::wipe_session_secret() {
  auto s = state.lock();
  s->session_secret.reset();  // SecretString wipes itself
}

LauncherStateSnapshot LauncherRuntime::snapshot() {
  auto s = state.lock();
  return snapshot_of(s->runtime_state);
}

}  // namespace qelvo::runtime
