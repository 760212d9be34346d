// The client flows the commands run: client recovery, the managed update and Play. Each takes the
// runtime's locks, calls its launcher-core module and applies the module's result as named state
// transitions.
#pragma once

#include "desktop/runtime/record/command_result.hpp"
#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/state.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// Settles an interrupted managed install of the selected folder; the error when recovery is still
// required or failed. The caller holds the client-operation lock.
Status<update::RecoveryError> recover_client(LauncherRuntime& runtime);

// The update or repair; the caller holds the client-operation lock.
CommandResult run_managed_update(LauncherRuntime& runtime);

// Play up to the started game; tries the client-operation lock itself.
CommandResult run_play(LauncherRuntime& runtime);

}  // namespace qelvo::runtime
