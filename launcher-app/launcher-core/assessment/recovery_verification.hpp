// Target verification on behalf of client recovery: every managed target is found either at its
// final identity or as a verified stage beside it, which is then moved over the target. Progress
// uses the "install-" operation ids.
#pragma once

#include <string>

#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

// For game-pak, cry-render-d3d10, cry-system, client-compact (steps 0 to 3 of 4, each reported
// before its target): the marker's entry (missing: TargetMissing); the target at its final
// identity, else the stage named by the marker's manifestSha256 (neither: CannotRecoverTarget), a
// matching stage then published with verify_target_at_path. The first error ends the pass. The
// result holds all four, in TargetId order.
Result<install::VerifiedTargets, install::ClientUpdateError> verify_managed_targets(
    const std::string& root, const install::InstallMarker& marker,
    const install::ProgressSink& progress);

// Moves a verified stage over its target and verifies the target at its own path against the
// stage's identity: the game client must not run (its text); the stage's descriptor is closed;
// both paths absolute and in the same folder (else "launcher content path is redirected or unsafe:
// {}" for the stage), that folder a chain of plain folders; the stage still a regular file (absent:
// "launcher content file changed while it was read: {}"), the target a regular file or absent;
// then a replacing rename with the folder synced (failure: the I/O text) — all of these as Storage.
// The game archive is hashed only once the rename's status-change time has settled before the
// drive's clock (ArchiveMoment::AfterTheTick), so that the receipt recorded after the install
// vouches for it. A target that does not then match: PreparedTargetMismatch.
Result<install::VerifiedTargetFile, install::ClientUpdateError> verify_target_at_path(
    install::VerifiedTargetFile stage, const std::string& root,
    const install::ProgressSink& progress);

}  // namespace qelvo::assessment
