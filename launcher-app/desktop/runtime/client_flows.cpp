#include "desktop/runtime/client_flows.hpp"

#include "desktop/runtime/guard.hpp"

namespace qelvo::runtime {

CommandResult run_play(LauncherRuntime& runtime) {
  const std::string not_ready(guard_error_text(RuntimeGuardError::PlayNotReady));
  auto operation = runtime.client_operation_lock.try_acquire();
  if (!operation) return err(not_ready);
  RuntimeState probe;
  {
    auto s = runtime.state.lock();
    probe = s->runtime_state;
  }
  // Play is granted only by an assessment that found the client ready; no assessment of this
  // build grants it, so the guard refuses.
  (void)begin_play(probe);
  return err(not_ready);
}

}  // namespace qelvo::runtime
