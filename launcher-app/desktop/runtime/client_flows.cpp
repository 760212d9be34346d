#include "desktop/runtime/client_flows.hpp"

#include "desktop/runtime/guard.hpp"

namespace qelvo::runtime {

Result<AssessmentVerdict, std::string> assess_client(LauncherRuntime& /*runtime*/,
                                                     const std::string& /*client_root*/,
                                                     const ReleaseFacts& /*release*/) {
  return err(std::string("the selected client cannot be assessed by this build"));
}

std::optional<std::string> recover_client(LauncherRuntime& /*runtime*/) {
  // No install of this build leaves an install marker behind, so nothing is pending.
  return std::nullopt;
}

CommandResult run_managed_update(LauncherRuntime& runtime) {
  {
    auto s = runtime.state.lock();
    if (auto refused = status_guard(s->runtime_state)) {
      return err(std::string(guard_error_text(*refused)));
    }
  }
  if (auto recovery = recover_client(runtime)) return err(std::move(*recovery));
  // An update is permitted only after an assessment found changes; no assessment of this build
  // grants it.
  return err(std::string(guard_error_text(RuntimeGuardError::UpdateNotNeeded)));
}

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
