#include "desktop/runtime/runtime.hpp"

namespace qelvo::runtime {

LauncherRuntime::~LauncherRuntime() {
  game_watches.join_all();
  {
    auto s = state.lock();
    s->session_secret.reset();  // SecretString wipes itself
  }
  api_client.reset();
  credential_store.reset();
  instance_lock.release();
  if (startup_update_lock) {
    startup_update_lock->notice.reset();
    startup_update_lock->lock.release();
  }
}

LauncherStateSnapshot LauncherRuntime::snapshot() {
  auto s = state.lock();
  return snapshot_of(s->runtime_state);
}

}  // namespace qelvo::runtime
