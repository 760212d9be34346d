// Which blob each target of a release needs, and the loading of the game-pak sparse-v1 blob before
// preparation writes anything.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

struct BlobPlanEntry {
  TargetId target = TargetId::ClientCompact;
  files::FileIdentity blob;
  bool operator==(const BlobPlanEntry&) const = default;
};

struct BlobPlan {
  std::vector<BlobPlanEntry> entries;  // one per artifact, in artifact order
  // The direct game-pak update chosen for the current game_pak (its index in the release's list).
  std::optional<std::size_t> direct_update;
};

// With a known current game_pak, the first direct update (in release order) whose artifactId names
// an artifact of the release and whose base equals that game_pak is chosen for game-pak; every other
// entry is the blob of the artifact's representation.
BlobPlan plan_target_blobs(const content_v2::VerifiedRelease& release,
                           const std::optional<files::FileIdentity>& current_game_pak);

// Loads the game-pak blob: present in `blobs` (BlobMissing), the artifact sparse-v1 for game-pak
// (ArtifactInvalid), then read_sparse_representation. Sparse errors come wrapped.
Result<SparseRepresentation, TargetPreparationError> check_sparse_preconditions(
    const content_v2::Artifact& artifact, const std::map<TargetId, VerifiedBlob>& blobs);

}  // namespace qelvo::install
