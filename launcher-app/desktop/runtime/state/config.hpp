// The run-time configuration as the runtime keeps it (settings.json).
#pragma once

#include "launcher-core/settings/settings.hpp"

namespace qelvo::runtime {

using LauncherConfig = settings::LauncherConfig;

}  // namespace qelvo::runtime
