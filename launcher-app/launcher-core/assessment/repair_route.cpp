#include "launcher-core/assessment/repair_route.hpp"

#include <algorithm>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/repair_location.hpp"
#include "launcher-core/install/repair_steps.hpp"

namespace qelvo::assessment {

using install::RepairSourceError;
using install::TargetPreparationError;

bool repair_source_is_unusable(const RepairSourceError& e) {
  switch (e.kind()) {
    case RepairSourceError::Kind::FrameRejected:
    case RepairSourceError::Kind::FrameInvalid:
    case RepairSourceError::Kind::TrailingData:
    case RepairSourceError::Kind::EndedEarly:
    case RepairSourceError::Kind::IdentityMismatch:
    case RepairSourceError::Kind::SizeMismatch:
    case RepairSourceError::Kind::CompressedSizeOutOfRange:
    case RepairSourceError::Kind::ExpandedBeyond:
    case RepairSourceError::Kind::WindowTooLarge:
      return true;
    default:
      return false;
  }
}

Result<bool, TargetPreparationError> check_repair_route(const content_v2::VerifiedRelease& release,
                                                        const std::string& client_root,
                                                        const std::string& repair_source_base,
                                                        const install::ProgressSink& progress) {
  if (auto bundle = install::check_sparse_bundle(release.artifacts); !bundle) {
    return err(TargetPreparationError::bundle(std::move(bundle).error()));
  }
  const auto game_paks = std::count_if(
      release.artifacts.begin(), release.artifacts.end(),
      [](const content_v2::Artifact& a) { return a.targetId == files::TargetId::GamePak; });
  if (release.artifacts.size() != 4 || game_paks != 1) {
    return err(TargetPreparationError::bundle_incomplete());
  }
  const auto& artifact = *std::find_if(
      release.artifacts.begin(), release.artifacts.end(),
      [](const content_v2::Artifact& a) { return a.targetId == files::TargetId::GamePak; });

  auto path = install::inspect_repair_source(client_root, repair_source_base);
  if (!path) return err(std::move(path).error());
  auto len = files::regular_file_len(*path);
  if (!len) return err(TargetPreparationError::storage(len.error()));
  if (!*len) return false;
  auto checked = install::check_repair_source(*path, artifact, progress);
  if (checked) return true;
  if (const RepairSourceError* inner = checked.error().repair_source_error();
      inner != nullptr && repair_source_is_unusable(*inner)) {
    return false;
  }
  return err(std::move(checked).error());
}

}  // namespace qelvo::assessment
