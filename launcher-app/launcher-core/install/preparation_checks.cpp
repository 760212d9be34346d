#include "launcher-core/install/preparation_checks.hpp"

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "platform/base/encoding.hpp"
#include "platform/os/disk_space.hpp"
#include "platform/os/file_status.hpp"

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

std::string pristine_base_path(const std::string& game_pak_path, std::string_view token) {
  auto split = files::split_parent(game_pak_path);
  const std::string name = ".game_pak.qelvo-v2-" + std::string(token) + "-pristine-base";
  return split ? files::join_path(split->parent, name) : name;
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

void record_existing_path(const std::string& path, PreparationLeftovers& list) {
  auto own = platform::own_status(path);
  if (own || !own.error().is_not_found()) list.push_back(path);
}

void record_path_if(const std::optional<std::string>& path, bool flag, PreparationLeftovers& list) {
  if (path && flag) list.push_back(*path);
}

void remove_or_record(const std::string& path, platform::UniqueFd file, PreparationLeftovers& list) {
  auto id = files::handle_volume_file_id(file.get());
  file.reset();
  if (!id || !client_locks::remove_stage_if_same(path, id.value())) list.push_back(path);
}

content_v2::ContentResult<std::string> accept_sha256_hex(std::string_view text) {
  if (!encoding::is_lower_sha256_hex(text)) {
    return err(content_v2::content_error(content_v2::ContentV2ErrorKind::Sha256Invalid));
  }
  return std::string(text);
}

}  // namespace qelvo::install
