// The result of comparing a client with the required release: the verdict, the blob an update
// would fetch for each artifact, and — only when the game archive is the base of one of the
// release's direct game archive updates — the held game archive itself, which the managed update
// then rebuilds from.
#pragma once

#include <optional>
#include <vector>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/verified_target_file.hpp"

namespace qelvo::assessment {

using files::FileIdentity;

struct PlannedBlob {
  TargetId target = TargetId::ClientCompact;
  FileIdentity blob;
};

struct ClientAssessment {
  std::optional<install::VerifiedTargetFile> game_archive;
  std::vector<PlannedBlob> blobs;  // one per artifact, in the release's artifact order
  AssessmentVerdict verdict = AssessmentVerdict::UnsupportedFiles;
};

// The first directGamePakUpdates entry (manifest order) whose artifactId names one of the
// release's artifacts and whose base equals `identity`; none otherwise.
const content_v2::DirectGamePakUpdate* find_direct_update(const content_v2::VerifiedRelease& release,
                                                          const FileIdentity& identity);
inline bool find_direct_update_base(const content_v2::VerifiedRelease& release,
                                    const FileIdentity& identity) {
  return find_direct_update(release, identity) != nullptr;
}

// The plan for `release`: per artifact its target and blob (for game-pak the blob of the direct
// update whose base is the held game archive's identity, else the representation's blob). The held
// game archive is kept only when it is such a base; otherwise it is closed here.
ClientAssessment plan_target_blobs(const content_v2::VerifiedRelease& release,
                                   AssessmentVerdict verdict,
                                   std::optional<install::VerifiedTargetFile> game_archive);

}  // namespace qelvo::assessment
