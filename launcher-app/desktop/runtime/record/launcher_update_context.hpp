// The launcher-update commands' context as the runtime record holds it, made once from the fixed
// part.
#pragma once

#include "launcher-core/selfupdate/context.hpp"

namespace qelvo::runtime {

struct RuntimeFixed;

// The launcher-update commands' context: the fixed part's paths, key and API client, which it
// points to (the context lives no longer than the fixed part it was made from).
selfupdate::LauncherUpdateContext launcher_update_context_of(const RuntimeFixed& fixed);

}  // namespace qelvo::runtime
