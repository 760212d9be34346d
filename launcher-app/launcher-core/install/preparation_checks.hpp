// Small checks and path rules of target preparation: blob paths outside the client, the restored
// pristine base's path, the game_pak stage, size sums and free space, and the list of side files
// that may be left behind. The checks only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

// Every blob (TargetId order) outside the client: its canonical path (when the file exists) not
// under the canonical root, its absolute path not under the root as given (A-Z folded). Conflict:
// BlobPathConflict; canonicalization failures other than "not found": Io.
Status<TargetPreparationError> check_prepared_blob_paths(const std::map<TargetId, std::string>& blobs,
                                                         const std::string& client_root);

// "." + "game_pak" + ".qelvo-v2-" + token + "-pristine-base" beside game_pak.
std::string pristine_base_path(const std::string& game_pak_path, std::string_view token);

// The managed stage of game-pak for the release, after the layout check and the one-artifact rule.
Result<std::string, ClientUpdateError> game_pak_stage_path(
    const std::string& client_root, const content_v2::VerifiedRelease& release);

Result<std::uint64_t, TargetPreparationError> checked_size_sum(std::uint64_t a, std::uint64_t b);
// needed = 0 succeeds without asking; otherwise the free bytes of the volume that holds `path`
// (Io when they cannot be read) must be at least `needed` (InsufficientSpace).
Status<TargetPreparationError> check_free_space(const std::string& path, std::uint64_t needed);

// The side files that may still exist after a failed preparation.
using PreparationLeftovers = std::vector<std::string>;
// Adds `path` when it exists or when that cannot be told.
void record_existing_path(const std::string& path, PreparationLeftovers& list);
// Adds a present `path` when `flag` is set.
void record_path_if(const std::optional<std::string>& path, bool flag, PreparationLeftovers& list);
// Closes `file` and removes `path` while it still names that file; adds `path` when the identity
// cannot be read or the removal fails.
void remove_or_record(const std::string& path, platform::UniqueFd file, PreparationLeftovers& list);

// The text when it is 64 characters of 0-9 and a-f, else the content digest error.
content_v2::ContentResult<std::string> accept_sha256_hex(std::string_view text);

}  // namespace qelvo::install
