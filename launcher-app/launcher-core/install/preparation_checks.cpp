#include "launcher-core/install/preparation_checks.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "platform/os/disk_space.hpp"

namespace qelvo::install {

Status<TargetPreparationError> check_prepared_blob_paths(const std::map<TargetId, std::string>& blobs,
                                                         const std::string& client_root) {
  auto canonical_root = canonical_path(client_root);
  if (!canonical_root) return err(TargetPreparationError::io(canonical_root.error()));
  auto root = files::absolute_lexical_path(client_root);
  if (!root) return err(TargetPreparationError::storage(root.error()));
  for (TargetId t : kTargetIds) {
    auto it = blobs.find(t);
    if (it == blobs.end()) continue;
    auto absolute = files::absolute_lexical_path(it->second);
    if (!absolute) return err(TargetPreparationError::storage(absolute.error()));
    bool conflict = lies_at_or_under(absolute.value(), root.value(), true);
    auto canonical = canonical_path(absolute.value());
    if (canonical) {
      conflict = conflict || lies_at_or_under(canonical.value(), canonical_root.value(), false);
    } else if (!canonical.error().is_not_found()) {
      return err(TargetPreparationError::io(canonical.error()));
    }
    if (conflict) return err(TargetPreparationError::blob_path_conflict(t, absolute.value()));
  }
  return ok_unit;
}

Result<std::string, ClientUpdateError> game_pak_stage_path(
    const std::string& client_root, const content_v2::VerifiedRelease& release) {
  auto layout = open_client_layout(client_root);
  if (!layout) return err(std::move(layout.error()));
  auto artifact = find_release_artifact(release.artifacts, TargetId::GamePak);
  if (!artifact) return err(std::move(artifact.error()));
  return managed_stage_path(layout->root, TargetId::GamePak, release.manifestSha256);
}

Result<std::uint64_t, TargetPreparationError> checked_size_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return err(TargetPreparationError::size_overflow());
  return sum;
}

Status<TargetPreparationError> check_free_space(const std::string& path, std::uint64_t needed) {
  if (needed == 0) return ok_unit;
  auto have = platform::available_bytes(path);
  if (!have) return err(TargetPreparationError::io(have.error()));
  if (have.value() < needed) {
    return err(TargetPreparationError::insufficient_space(needed, have.value()));
  }
  return ok_unit;
}

}  // namespace qelvo::install
