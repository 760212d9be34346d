#include "launcher-core/install/stage_copy.hpp"

#include <unistd.h>

#include <optional>
#include <vector>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/side_files.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

using content_v2::RepresentationKind;
using files::ContentFileError;

Status<ClientUpdateError> sync_parent_of(const std::string& path) {
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(ClientUpdateError::storage(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split) return err(ClientUpdateError::storage(ContentFileError::unsafe_path(path)));
  auto dir = files::open_directory_checked(split->parent);
  if (!dir) return err(ClientUpdateError::storage(dir.error()));
  if (auto s = platform::sync_directory(dir->get()); !s) {
    return err(ClientUpdateError::io(s.error()));
  }
  return ok_unit;
}

// The stage a copy created: its descriptor and the identity of its file.
struct CreatedStage {
  platform::UniqueFd fd;
  files::VolumeFileId id;
};

// copy_into_stage, handing the caller the stage it created (set as soon as the stage exists and
// its identity is known), so that a failed copy can remove exactly that file and nothing that took
// its name, holding it open until then.
Status<ClientUpdateError> copy_into_new_stage(TargetId target, platform::UniqueFd source,
                                              const std::string& stage_path, std::uint64_t size,
                                              std::optional<CreatedStage>& created) {
  if (::lseek(source.get(), 0, SEEK_SET) != 0) {
    return err(ClientUpdateError::io(platform::OsError::last()));
  }
  auto made = client_locks::create_stage_file(stage_path);
  if (!made) {
    return err(ClientUpdateError::storage(ContentFileError::io_error(made.error())));
  }
  auto id = files::handle_volume_file_id(made->get());
  if (!id) return err(ClientUpdateError::storage(id.error()));
  created = CreatedStage{std::move(made.value()), id.value()};
  const int stage = created->fd.get();
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto got = platform::read_some(source.get(), buffer.data(), buffer.size());
    if (!got) return err(ClientUpdateError::io(got.error()));
    if (got.value() == 0) break;
    if (total + got.value() < total) return err(ClientUpdateError::size_overflow());
    total += got.value();
    if (total > size) return err(ClientUpdateError::prepared_target_mismatch(target));
    if (auto w = platform::write_all(stage, buffer.data(), got.value()); !w) {
      return err(ClientUpdateError::io(w.error()));
    }
  }
  if (total != size) return err(ClientUpdateError::prepared_target_mismatch(target));
  if (auto s = platform::sync_file(stage); !s) return err(ClientUpdateError::io(s.error()));
  return sync_parent_of(stage_path);
}

}  // namespace

Status<ClientUpdateError> copy_into_stage(TargetId target, platform::UniqueFd source,
                                          const std::string& stage_path, std::uint64_t size) {
  std::optional<CreatedStage> created;
  return copy_into_new_stage(target, std::move(source), stage_path, size, created);
}

Status<ClientUpdateError> remove_stale_stage(const std::string& path) {
  if (auto r = discard_stale_file(path); !r) return err(ClientUpdateError::storage(r.error()));
  return ok_unit;
}

Result<VerifiedTargetFile, ClientUpdateError> open_target_stage(
    const std::string& root, const std::string& manifest_sha256,
    const content_v2::Artifact& artifact, const VerifiedBlob& blob, TargetChecks& checks,
    const ProgressSink& progress) {
  const TargetId target = artifact.targetId;
  if (artifact.representation.kind != RepresentationKind::Full) {
    return err(ClientUpdateError::wrong_delivery_method(target));
  }
  if (!(blob.identity == artifact.representation.blob) || !(blob.identity == artifact.final)) {
    return err(ClientUpdateError::full_file_mismatch(target));
  }
  const std::string stage_path = managed_stage_path(root, target, manifest_sha256);
  auto existing = checks.verify_target_file(target, stage_path, artifact.final, progress);
  if (!existing) return err(std::move(existing.error()));
  if (existing->has_value()) return std::move(**existing);
  if (auto removed = remove_stale_stage(stage_path); !removed) {
    return err(std::move(removed.error()));
  }
  auto source = checks.verify_target_file(target, blob.path, artifact.representation.blob, progress);
  if (!source) return err(std::move(source.error()));
  if (!source->has_value()) return err(ClientUpdateError::full_file_mismatch(target));
  if (progress.cancel_requested()) return err(ClientUpdateError::cancelled("Staging", target));
  std::optional<CreatedStage> created;
  if (auto copied = copy_into_new_stage(target, std::move((*source)->file), stage_path,
                                        artifact.final.size, created);
      !copied) {
    // Best effort, and only the file this copy created; the copy's error wins. The stage stays open
    // until it has been compared with its path and removed: a driver that numbers its files anew
    // once nothing holds them open (exFAT through FUSE) could otherwise give it another number in
    // between, and the removal would refuse it.
    if (created) (void)client_locks::remove_stage_if_same(stage_path, created->id);
    return err(std::move(copied.error()));
  }
  created.reset();
  auto staged = checks.verify_target_file(target, stage_path, artifact.final, progress);
  if (!staged) return err(std::move(staged.error()));
  if (!staged->has_value()) return err(ClientUpdateError::prepared_target_mismatch(target));
  return std::move(**staged);
}

}  // namespace qelvo::install
