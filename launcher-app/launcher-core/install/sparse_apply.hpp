// The reconstruction of game_pak as target preparation runs it: under the sparse side lock, into a
// new stage beside the target, verified, published under the final name without ever replacing a
// file, verified again through the kept descriptor and bound to its identity. Before publication
// every failure removes the stage by identity; at or after it, the stage and the output stay for
// inspection (PublicationFailed) and the next run removes the stage and refuses the output.
#pragma once

#include <string>
#include <utility>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

// Publishes the stage under `final_path` (a changed file object: IdentityMismatch("published
// inode"); a taken name: OutputExists; a failed system call: Io; else StoragePath) and re-hashes
// the published file ("published output handle", "game-pak-stage-binding"). Gives the published
// descriptor, locked and rewound. The stage is closed as client_locks::publish_held_stage closes
// it: a publication that fails leaves it open with the caller.
Result<platform::UniqueFd, SparseError> recheck_published_output(
    platform::UniqueFd& stage, const std::string& stage_path, const std::string& final_path,
    const files::FileIdentity& expected, const ProgressSink& progress);

// Under the sparse lock of `target_path`, removes a leftover sparse stage; the lock is released at
// once.
Status<SparseError> discard_sparse_stage(const std::string& target_path);

// The whole reconstruction over the open pristine `base`, published at `final_path` (game_pak
// itself, or its managed stage beside it): the published file held, locked and rewound. The sparse
// lock and stage are those of `target_path` (game_pak), so their names stay the same whatever the
// release. A failure before the stage has the final name removes the stage (a publication that gave
// it no name included); one after leaves stage and output, and names both.
// Sparse errors come wrapped in the sparse-preparation variant, binding errors in the
// bundle-preparation variant.
Result<VerifiedTargetFile, TargetPreparationError> apply_sparse_game_pak(
    SparseRepresentation rep, platform::UniqueFd base, const std::string& target_path,
    const std::string& final_path, const files::FileIdentity& final_identity, TargetChecks& checks,
    const ProgressSink& progress);

}  // namespace qelvo::install
