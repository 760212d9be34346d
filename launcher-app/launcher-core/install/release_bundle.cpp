#include "launcher-core/install/release_bundle.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/path_compare.hpp"

namespace qelvo::install {

using content_v2::RepresentationKind;

Result<const Artifact*, ClientUpdateError> find_release_artifact(
    const std::vector<Artifact>& artifacts, TargetId target) {
  const Artifact* found = nullptr;
  for (const Artifact& a : artifacts) {
    if (a.targetId != target) continue;
    if (found) return err(ClientUpdateError::target_duplicated(target));
    found = &a;
  }
  if (!found) return err(ClientUpdateError::target_missing(target));
  return found;
}

Status<ClientUpdateError> check_sparse_bundle(const std::vector<Artifact>& artifacts) {
  if (artifacts.size() != 4) return err(ClientUpdateError::release_incomplete());
  for (TargetId t : kTargetIds) {
    auto found = find_release_artifact(artifacts, t);
    if (!found) return err(std::move(found.error()));
    const Artifact& a = *found.value();
    const bool ok = t == TargetId::GamePak
                        ? a.representation.kind == RepresentationKind::SparseV1
                        : a.representation.kind == RepresentationKind::Full &&
                              a.representation.blob == a.final;
    if (!ok) return err(ClientUpdateError::wrong_delivery_method(t));
  }
  return ok_unit;
}

Status<ClientUpdateError> check_blob_paths_outside_client(
    const std::map<TargetId, std::string>& blobs, const std::string& root) {
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return err(ClientUpdateError::io(canonical_root.error()));
  auto absolute_root = files::absolute_lexical_path(root);
  if (!absolute_root) return err(ClientUpdateError::storage(absolute_root.error()));
  for (TargetId t : kTargetIds) {
    auto it = blobs.find(t);
    if (it == blobs.end()) continue;
    auto absolute = files::absolute_lexical_path(it->second);
    if (!absolute) return err(ClientUpdateError::storage(absolute.error()));
    bool conflict = lies_at_or_under(absolute.value(), absolute_root.value(), true);
    if (!conflict) {
      auto canonical = canonical_path(absolute.value());
      if (canonical) {
        conflict = lies_at_or_under(canonical.value(), canonical_root.value(), false);
      } else if (!canonical.error().is_not_found()) {
        return err(ClientUpdateError::io(canonical.error()));
      }
    }
    if (conflict) return err(ClientUpdateError::blob_path_conflict(t, absolute.value()));
  }
  return ok_unit;
}

}  // namespace qelvo::install
