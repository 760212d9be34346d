// The scan before launch: the strict form of the assessment. It proves that every managed target is
// exactly the required release's final file and returns the four files held open together with
// launch.lock, so the caller acts on a client that cannot change underneath it.
#pragma once

#include <string>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/verified_client.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::assessment {

// Blocking. In order: the client layout (ClientUpdate); no install marker; the release a
// four-target sparse bundle (ClientUpdate); each target in TargetId order at its final identity
// (the game archive through the receipt when its stamp is unchanged), a differing target being
// InstalledTargetMismatch and a failed check ClientUpdate — an install marker found after either
// wins; then the record confirmed unchanged. The caller took launch.lock (with the running-client
// check) and hands it in: it comes back inside the VerifiedClient, or is released before any error
// returns. No file stays open after a failure.
Result<install::VerifiedClient, ClientAssessmentError> scan_client_job(
    const content_v2::VerifiedRelease& required, const std::string& client_root,
    locks::LockFileGuard launch_lock, const std::string& receipt_path,
    const VerificationProgressSink& events, const VerificationStepForward& forward = {});

}  // namespace qelvo::assessment
