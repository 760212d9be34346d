// The flows of the later client subsystems that the commands run: client recovery, the managed
// update and Play. Each is the least its callers rely on until its own work fills it in here; none
// reports a success for work it does not do.
#pragma once

#include <optional>
#include <string>

#include "desktop/runtime/commands.hpp"
#include "desktop/runtime/state.hpp"

namespace qelvo::runtime {

// Settles an interrupted managed install of the selected folder; the error text when recovery is
// still required or failed. The caller holds the client-operation lock.
std::optional<std::string> recover_client(LauncherRuntime& runtime);

// The update or repair; the caller holds the client-operation lock.
CommandResult run_managed_update(LauncherRuntime& runtime);

// Play up to the started game; tries the client-operation lock itself.
CommandResult run_play(LauncherRuntime& runtime);

}  // namespace qelvo::runtime
