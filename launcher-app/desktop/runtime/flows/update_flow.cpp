// Client recovery and the managed update as the commands run them: the flows of
// launcher-core/update over this runtime's host. The callers hold the client-operation lock.
#include "desktop/runtime/flows/client_flows.hpp"
#include "desktop/runtime/flows/update_host.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::runtime {

Status<update::RecoveryError> recover_client(LauncherRuntime& runtime) {
  RuntimeUpdateHost host(runtime);
  return update::recover_client(host, update_environment(runtime));
}

CommandResult run_managed_update(LauncherRuntime& runtime) {
  RuntimeUpdateHost host(runtime);
  auto result = update::run_managed_update(host, update_environment(runtime));
  if (!result) return err(RuntimeError(std::move(result).error()));
  return answer_snapshot(host.latest_snapshot());
}

}  // namespace qelvo::runtime
