#include "launcher-core/install/blob_plan.hpp"

namespace qelvo::install {

using content_v2::RepresentationKind;

BlobPlan plan_target_blobs(const content_v2::VerifiedRelease& release,
                           const std::optional<files::FileIdentity>& current_game_pak) {
  BlobPlan plan;
  if (current_game_pak) {
    for (std::size_t i = 0; i < release.directGamePakUpdates.size(); ++i) {
      const auto& update = release.directGamePakUpdates[i];
      bool names_artifact = false;
      for (const auto& a : release.artifacts) names_artifact |= a.artifactId == update.artifactId;
      if (names_artifact && update.base == *current_game_pak) {
        plan.direct_update = i;
        break;
      }
    }
  }
  for (const auto& a : release.artifacts) {
    if (plan.direct_update && a.targetId == TargetId::GamePak) {
      plan.entries.push_back({a.targetId, release.directGamePakUpdates[*plan.direct_update].blob});
    } else {
      plan.entries.push_back({a.targetId, a.representation.blob});
    }
  }
  return plan;
}

Result<SparseRepresentation, TargetPreparationError> check_sparse_preconditions(
    const content_v2::Artifact& artifact, const std::map<TargetId, VerifiedBlob>& blobs) {
  auto blob = blobs.find(TargetId::GamePak);
  if (blob == blobs.end()) return err(TargetPreparationError::blob_missing(TargetId::GamePak));
  if (artifact.representation.kind != RepresentationKind::SparseV1) {
    return err(TargetPreparationError::sparse(
        SparseError::artifact_invalid("artifact does not use sparse-v1")));
  }
  if (artifact.targetId != TargetId::GamePak) {
    return err(TargetPreparationError::sparse(
        SparseError::artifact_invalid("sparse-v1 is only valid for game-pak")));
  }
  auto rep = read_sparse_representation(artifact.representation.base, artifact.final,
                                        artifact.representation.blob, blob->second);
  if (!rep) return err(TargetPreparationError::sparse(std::move(rep.error())));
  return std::move(rep.value());
}

}  // namespace qelvo::install
