// What a signed release must deliver for the four managed files (the four-target sparse bundle),
// the lookup of one target's artifact, and the rule that downloaded blobs lie outside the client.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launcher-core/content_v2/manifest_records.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

using content_v2::Artifact;

// Exactly four artifacts; for each target in TargetId order the first artifact of that target
// exists and is the only one; the three small files "full" with blob == final, game-pak
// "sparse-v1". The first failure names the first offending target.
Status<ClientUpdateError> check_sparse_bundle(const std::vector<Artifact>& artifacts);

// The one artifact of `target`: TargetMissing when none, TargetDuplicated when a later one exists.
Result<const Artifact*, ClientUpdateError> find_release_artifact(
    const std::vector<Artifact>& artifacts, TargetId target);

// Every blob path (by TargetId, in that order) must lie outside the client root: neither its
// absolute path at or under the root (names compared with A-Z folded) nor its canonical path, when
// the file exists, under the canonical root. Conflict: BlobPathConflict naming the target and the
// blob's absolute path. Canonicalizing fails other than "not found": Io; a blob path that cannot be
// made absolute: Storage.
Status<ClientUpdateError> check_blob_paths_outside_client(
    const std::map<TargetId, std::string>& blobs, const std::string& root);

}  // namespace qelvo::install
