// Starting a program that this process hands work to and does not wait for (a web browser, say):
// it may run for as long as the player keeps it, and its exit status means nothing here.
#pragma once

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::platform {

// spawn_process with `options`; success once the program has started (an executable that is
// missing or may not be run is spawn_process's error). A thread of its own collects the program's
// exit status when it ends, so it never lingers as a zombie; that thread ends with it. Where no
// thread can be made the program still runs, and is collected only when this process ends.
Status<OsError> start_unwatched(const SpawnOptions& options);

}  // namespace qelvo::platform
