#include "launcher-core/assessment/client_assessment.hpp"

#include <algorithm>

namespace qelvo::assessment {

const content_v2::DirectGamePakUpdate* find_direct_update(const content_v2::VerifiedRelease& release,
                                                          const FileIdentity& identity) {
  for (const auto& update : release.directGamePakUpdates) {
    const bool names_artifact =
        std::any_of(release.artifacts.begin(), release.artifacts.end(),
                    [&](const content_v2::Artifact& a) { return a.artifactId == update.artifactId; });
    if (names_artifact && update.base.size == identity.size &&
        update.base.sha256 == identity.sha256) {
      return &update;
    }
  }
  return nullptr;
}

ClientAssessment plan_target_blobs(const content_v2::VerifiedRelease& release,
                                   AssessmentVerdict verdict,
                                   std::optional<install::VerifiedTargetFile> game_archive) {
  const content_v2::DirectGamePakUpdate* direct =
      game_archive ? find_direct_update(release, game_archive->identity) : nullptr;
  ClientAssessment plan;
  plan.verdict = verdict;
  for (const auto& artifact : release.artifacts) {
    FileIdentity blob = artifact.representation.blob;
    if (artifact.targetId == TargetId::GamePak && direct) blob = direct->blob;
    plan.blobs.push_back(PlannedBlob{artifact.targetId, std::move(blob)});
  }
  if (direct) plan.game_archive = std::move(game_archive);
  return plan;
}

}  // namespace qelvo::assessment
