// The two client steps that the session flows run for this runtime: the assessment of the selected
// client folder against the verified release, and the recovery of an interrupted install. This is
// the one place that names them for the session flows.
#pragma once

#include "desktop/runtime/record/runtime.hpp"
#include "launcher-core/session/session_flows.hpp"

namespace qelvo::runtime {

// Both refer to `runtime` and live no longer than the command that made them.
session::AssessClient session_client_assessment(LauncherRuntime& runtime);
session::RecoverClient session_client_recovery(LauncherRuntime& runtime);

}  // namespace qelvo::runtime
