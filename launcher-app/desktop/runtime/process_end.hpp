// How the launcher process ends once its window has closed. The window's closing ends the process,
// also while the game runs: the game runs on, and nothing the launcher does afterwards touches the
// state, the client or the page.
#pragma once

#include <chrono>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/runtime_backend.hpp"

namespace qelvo::runtime {

// How the process ends; std::_Exit in the program, a recorder in tests.
using EndProcess = void (*)(int exit_code);

// Wipes the runtime's session secret, flushes the standard streams, then ends the process with
// `exit_code` through `end` (which does not return in the program). Used when something is still
// running: no destructor runs, and the system releases instance.lock, launch.lock and the held
// client files.
void end_process_now(LauncherRuntime& rt, int exit_code, EndProcess end);

// After the window has closed, in this order: a client update still preparing its files is asked
// to stop at its next chunk; the game watches report nothing more (a game that ends from now on
// changes no state and starts no status refresh); the commands still running, then the watch
// reports under way, get `grace` each to end. When one of them still runs, or a game still runs,
// the process ends at once with `exit_code` through end_process_now. Otherwise this returns, and
// the caller drops the backend and the runtime (which then waits for nothing) and returns
// `exit_code`.
void end_after_window(LauncherRuntime& rt, RuntimeBackend& backend, int exit_code, EndProcess end,
                      std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace qelvo::runtime
