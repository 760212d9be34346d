// Starting a program that this process hands work to and does not wait for (a web browser, say):
// it may run for as long as the player keeps it, and its exit status means nothing here.
#pragma once

#include <chrono>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::platform {

// spawn_process with `options`; success once the program has started (an executable that is
// missing or may not be run is spawn_process's error). A thread of its own collects the program's
// exit status when it ends, so it never lingers as a zombie; that thread ends with it. Where no
// thread can be made the program still runs, and is collected only when this process ends.
//
// With a `settle` time, the program is given that long to end first: one that hands the work on
// and ends (xdg-open, a browser's remote call) has said whether it could. It ended with status 0:
// success; with another status or by a signal: the error "exited with status N" or "was ended by
// signal N". Still running then: success, as above.
Status<OsError> start_unwatched(const SpawnOptions& options,
                                std::chrono::milliseconds settle = std::chrono::milliseconds(0));

}  // namespace qelvo::platform
