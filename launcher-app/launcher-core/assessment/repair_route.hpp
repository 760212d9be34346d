// Whether the game archive could be rebuilt from the repair source in the launcher's data folder.
#pragma once

#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/repair_source_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

// The repair-source failures that say the stored file itself is unusable (frame invalid through
// window too large); the assessment counts them as "no usable repair source".
bool repair_source_is_unusable(const install::RepairSourceError& e);

// In order: the release a four-target sparse bundle (Bundle) with exactly one game-pak artifact
// among four (BundleIncomplete); the repair-source location checked against the client root
// (its error); the repair source's metadata (Storage); no file: false; the full check of the file
// against the signed pristine base (progress "repair-source"): true, false for an unusable file,
// any other failure of that check as it gives it. The checked file is closed again.
Result<bool, install::TargetPreparationError> check_repair_route(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& repair_source_base, const install::ProgressSink& progress);

}  // namespace qelvo::assessment
