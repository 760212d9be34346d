#include "launcher-core/install/repair_paths.hpp"

#include <optional>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/zstd_frame.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::install {

using content_v2::RepresentationKind;

Result<files::FileIdentity, RepairSourceError> check_repair_source_preconditions(
    const content_v2::Artifact& artifact) {
  if (artifact.targetId != TargetId::GamePak) {
    return err(RepairSourceError::artifact_invalid("repair sources are only valid for game-pak"));
  }
  if (artifact.representation.kind != RepresentationKind::SparseV1) {
    return err(RepairSourceError::artifact_invalid("game-pak artifact does not use sparse-v1"));
  }
  if (artifact.representation.base.size == 0) {
    return err(RepairSourceError::artifact_invalid("signed pristine base size is zero"));
  }
  return artifact.representation.base;
}

Result<RepairSidePaths, RepairSourceError> repair_side_paths(const std::string& target) {
  auto absolute = files::absolute_lexical_path(target);
  if (!absolute) return err(wrap_repair_source_error(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split || split->name.empty()) return err(RepairSourceError::unsafe_output_path(target));
  return RepairSidePaths{
      absolute.value(),
      files::join_path(split->parent, "." + split->name + ".qelvo-repair.lock"),
      files::join_path(split->parent, "." + split->name + ".qelvo-repair-stage"),
  };
}

Result<RepairSidePaths, RepairSourceError> prepare_repair_work_paths(const std::string& target) {
  auto paths = repair_side_paths(target);
  if (!paths) return paths;
  auto split = files::split_parent(paths->target);
  if (!split) return err(RepairSourceError::unsafe_output_path(target));
  if (auto made = files::ensure_directory_chain(split->parent); !made) {
    return err(wrap_repair_source_error(made.error()));
  }
  return paths;
}

Status<RepairSourceError> clean_stale_repair_stage(const std::string& stage) {
  if (auto r = discard_stale_file(stage); !r) {
    return err(RepairSourceError::stale_stage(stage, r.error().text()));
  }
  return ok_unit;
}

Status<RepairSourceError> ensure_repair_output_absent(const std::string& target) {
  auto len = files::regular_file_len(target);
  if (!len) return err(wrap_repair_source_error(len.error()));
  if (len->has_value()) return err(RepairSourceError::refuses_to_replace(target));
  return ok_unit;
}

Result<std::uint64_t, RepairSourceError> repair_create_headroom(std::uint64_t base_size,
                                                                std::uint64_t extra) {
  auto bound = zstd_compress_bound(base_size);
  if (!bound) return bound;
  std::uint64_t need = 0;
  if (__builtin_add_overflow(bound.value(), extra, &need)) {
    return err(RepairSourceError::overflow("repair-source create headroom"));
  }
  return need;
}

namespace {

// The identity of the regular file named by `path` (not followed); none when nothing or something
// else is there.
Result<std::optional<platform::FileId>, files::ContentFileError> regular_file_id(
    const std::string& path) {
  auto own = platform::own_status(path);
  if (!own) {
    if (own.error().is_not_found()) return std::optional<platform::FileId>{};
    return err(files::ContentFileError::io_error(own.error()));
  }
  if (!own->is_regular()) return std::optional<platform::FileId>{};
  return std::optional<platform::FileId>{own->id};
}

// The identity of the one regular file object that both the stage and T name; none when they do
// not name one.
Result<std::optional<platform::FileId>, files::ContentFileError> shared_object(
    const RepairSidePaths& paths) {
  auto stage = regular_file_id(paths.stage);
  if (!stage || !stage->has_value()) return stage;
  auto output = regular_file_id(paths.target);
  if (!output || !output->has_value() || **output == **stage) return output;
  return std::optional<platform::FileId>{};
}

}  // namespace

Status<files::ContentFileError> drop_second_name_of_output(const RepairSidePaths& paths) {
  auto shared = shared_object(paths);
  if (!shared) return err(std::move(shared.error()));
  if (!shared->has_value()) return ok_unit;
  auto lock = client_locks::lock_file_exclusive(paths.lock);
  if (!lock) return err(std::move(lock.error()));
  // A step that held the lock may have settled both names meanwhile.
  auto again = shared_object(paths);
  if (!again) return err(std::move(again.error()));
  if (!again->has_value()) return ok_unit;
  return client_locks::remove_stage_if_same(paths.stage,
                                            files::VolumeFileId{(*again)->device, (*again)->inode});
}

RepairSourceError discard_repair_stage(platform::UniqueFd stage, const std::string& stage_path,
                                       RepairSourceError error) {
  auto removed = client_locks::remove_stage_by_handle(stage.get(), stage_path);
  stage.reset();
  if (!removed) {
    return RepairSourceError::stage_cleanup_failed(stage_path, error.text(),
                                                   removed.error().text());
  }
  return error;
}

}  // namespace qelvo::install
