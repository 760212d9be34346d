// Small checks and path rules of target preparation: blob paths outside the client, the game_pak
// stage, size sums and free space. The checks only read.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// Every blob (TargetId order) outside the client: its canonical path (when the file exists) not
// under the canonical root, its absolute path not under the root as given (A-Z folded). Conflict:
// BlobPathConflict; canonicalization failures other than "not found": Io.
Status<TargetPreparationError> check_prepared_blob_paths(const std::map<TargetId, std::string>& blobs,
                                                         const std::string& client_root);

// The managed stage of game-pak for the release, after the layout check and the one-artifact rule.
Result<std::string, ClientUpdateError> game_pak_stage_path(
    const std::string& client_root, const content_v2::VerifiedRelease& release);

Result<std::uint64_t, TargetPreparationError> checked_size_sum(std::uint64_t a, std::uint64_t b);
// needed = 0 succeeds without asking; otherwise the free bytes of the volume that holds `path`
// (Io when they cannot be read) must be at least `needed` (InsufficientSpace).
Status<TargetPreparationError> check_free_space(const std::string& path, std::uint64_t needed);

}  // namespace qelvo::install
