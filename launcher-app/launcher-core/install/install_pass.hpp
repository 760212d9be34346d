// The install pass: each prepared stage moved over its target and verified there, each held final
// file checked again through its descriptor. Targets installed before a failure stay installed and
// the install marker stays, so recovery can finish the work.
#pragma once

#include <string>

#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// Re-checks a held prepared file: unchanged since it was verified; for the small targets hashed
// again under its "install-" progress id and compared (PreparedTargetMismatch); for client-compact
// the read-only database check (CompactDatabaseInvalid). game-pak is not re-hashed (it was verified
// when it was built). The file is left open at offset 0; a failed rewind is Io.
Status<ClientUpdateError> install_staged_target(const VerifiedTargetFile& entry,
                                                TargetChecks& checks, const ProgressSink& progress);

// Installs the prepared targets in the order game-pak, cry-render-d3d10, cry-system, client-compact,
// reporting step i of 4 under each target's progress id before it. Entries are taken out of
// `prepared`; a missing one is PreparedTargetMissing. The first failure ends the pass.
Result<VerifiedTargets, ClientUpdateError> verify_fixed_targets(const std::string& root,
                                                                PreparedTargets& prepared,
                                                                TargetChecks& checks,
                                                                const ProgressSink& progress);

// Binds a freshly published game_pak to its identity: the size read through the descriptor must be
// `expected.size` (PreparedTargetMismatch naming game-pak), its change stamp taken (storage error),
// the path confirmed unchanged, the descriptor rewound (Io). On failure the descriptor is closed.
Result<VerifiedTargetFile, ClientUpdateError> bind_verified_handle(
    const std::string& final_path, const files::FileIdentity& expected, platform::UniqueFd file,
    TargetChecks& checks);

}  // namespace qelvo::install
