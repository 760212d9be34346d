// Ending the launcher process at once, without running destructors: the way out when commands are
// still running after the window closed. The session secret is wiped first, as on every other path
// that ends the process.
#pragma once

#include "desktop/runtime/runtime.hpp"

namespace qelvo::runtime {

// How the process ends; std::_Exit in the program, a recorder in tests.
using EndProcess = void (*)(int exit_code);

// Wipes the runtime's session secret, flushes the standard streams, then ends the process with
// `exit_code` through `end` (which does not return in the program).
void end_process_now(LauncherRuntime& rt, int exit_code, EndProcess end);

}  // namespace qelvo::runtime
