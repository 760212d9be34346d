#include "launcher-core/install/sparse_apply.hpp"

#include <unistd.h>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/install_pass.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/sparse_reconstruct.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::install {
namespace {

using files::ContentFileError;

// A file path made absolute, with its folder.
struct FilePath {
  std::string absolute;
  std::string folder;
};

// `path` must name a file in a folder.
Result<FilePath, SparseError> absolute_file_path(const std::string& path) {
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(SparseError::storage(absolute.error()));
  auto split = files::split_parent(absolute.value());
  if (!split || split->name.empty()) return err(SparseError::output_path_unsafe(path));
  return FilePath{std::move(absolute.value()), std::move(split->parent)};
}

// Everything up to a verified publication at `final_path`, under the sparse lock of `target_path`
// and with its sparse stage; the caller binds the result.
Result<platform::UniqueFd, SparseError> reconstruct_and_publish(SparseRepresentation& rep, int base,
                                                                const std::string& target_path,
                                                                const std::string& final_path,
                                                                const files::FileIdentity& final_id,
                                                                const ProgressSink& progress) {
  auto st = platform::status_of(base);
  if (!st) return err(SparseError::io(st.error()));
  if (!st->is_regular()) return err(SparseError::base_not_regular_file());
  if (st->size != rep.base.size) {
    return err(SparseError::size_mismatch("base", rep.base.size, st->size));
  }
  if (::lseek(base, 0, SEEK_SET) != 0) return err(SparseError::io(platform::OsError::last()));
  auto output = absolute_file_path(final_path);
  if (!output) return err(std::move(output.error()));
  auto target = absolute_file_path(target_path);
  if (!target) return err(std::move(target.error()));
  if (auto made = files::ensure_directory_chain(output->folder); !made) {
    return err(SparseError::storage(made.error()));
  }
  // The lock's own creation makes the target's folder.
  auto lock = client_locks::lock_file_exclusive(sparse_lock_path(target->absolute));
  if (!lock) return err(SparseError::storage(lock.error()));
  const std::string stage_path = sparse_stage_path(target->absolute);
  if (auto r = discard_stale_sparse_stage(stage_path); !r) return err(r.error());
  const std::string& absolute = output->absolute;
  auto existing = files::regular_file_len(absolute);
  if (!existing) return err(SparseError::storage(existing.error()));
  if (existing->has_value()) return err(SparseError::output_exists(absolute));
  auto blob_st = platform::status_of(rep.blob.get());
  if (!blob_st) return err(SparseError::io(blob_st.error()));
  if (blob_st->size != rep.blobSize) {
    return err(SparseError::size_mismatch("representation", rep.blobSize, blob_st->size));
  }
  if (::lseek(rep.blob.get(), static_cast<off_t>(rep.payloadOffset), SEEK_SET) < 0) {
    return err(SparseError::io(platform::OsError::last()));
  }
  auto created = client_locks::create_stage_file(stage_path);
  if (!created) {
    return err(SparseError::storage(ContentFileError::io_error(created.error())));
  }
  platform::UniqueFd stage = std::move(created.value());
  if (auto built = reconstruct_sparse_stage(rep, base, stage.get(), progress); !built) {
    auto removed = client_locks::remove_stage_by_handle(stage.get(), stage_path);
    stage.reset();
    if (!removed) {
      return err(SparseError::cleanup_failed(stage_path, built.error().text(),
                                             removed.error().text()));
    }
    return err(built.error());
  }
  auto published = recheck_published_output(stage, stage_path, absolute, final_id, progress);
  if (!published) {
    if (auto removed = remove_unpublished_stage(std::move(stage), stage_path, absolute)) {
      // No output was made: the stage goes as after every failure before publication.
      if (!*removed) {
        return err(SparseError::cleanup_failed(stage_path, published.error().text(),
                                               removed->error().text()));
      }
      return err(std::move(published.error()));
    }
    return err(SparseError::publication_failed(stage_path, absolute,
                                               published.error().text()));
  }
  return std::move(published.value());
}

}  // namespace

Result<platform::UniqueFd, SparseError> recheck_published_output(
    platform::UniqueFd& stage, const std::string& stage_path, const std::string& final_path,
    const files::FileIdentity& expected, const ProgressSink& progress) {
  auto published = client_locks::publish_held_stage(stage, stage_path, final_path);
  if (!published) {
    const ContentFileError& e = published.error();
    if (e.kind == ContentFileError::Kind::ChangedWhileRead) {
      return err(SparseError::identity_mismatch("published inode"));
    }
    if (e.kind == ContentFileError::Kind::RefusesToReplace) {
      return err(SparseError::output_exists(e.path));
    }
    if (e.kind == ContentFileError::Kind::Io) return err(SparseError::io(e.io));
    return err(SparseError::storage(e));
  }
  platform::UniqueFd file = std::move(published.value());
  if (auto ok = verify_and_bind_stage(file.get(), expected, "published output handle",
                                      "game-pak-stage-binding", progress);
      !ok) {
    return err(ok.error());
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return err(SparseError::io(platform::OsError::last()));
  }
  return file;
}

Status<SparseError> discard_sparse_stage(const std::string& target_path) {
  auto absolute = files::absolute_lexical_path(target_path);
  if (!absolute) return err(SparseError::storage(absolute.error()));
  auto lock = client_locks::lock_file_exclusive(sparse_lock_path(absolute.value()));
  if (!lock) return err(SparseError::storage(lock.error()));
  return discard_stale_sparse_stage(sparse_stage_path(absolute.value()));
}

Result<VerifiedTargetFile, TargetPreparationError> apply_sparse_game_pak(
    SparseRepresentation rep, platform::UniqueFd base, const std::string& target_path,
    const std::string& final_path, const files::FileIdentity& final_identity, TargetChecks& checks,
    const ProgressSink& progress) {
  auto published =
      reconstruct_and_publish(rep, base.get(), target_path, final_path, final_identity, progress);
  base.reset();
  rep.blob.reset();
  if (!published) return err(TargetPreparationError::sparse(std::move(published.error())));
  auto bound = bind_verified_handle(final_path, final_identity, std::move(published.value()),
                                    checks);
  if (!bound) return err(TargetPreparationError::bundle(std::move(bound.error())));
  return std::move(bound.value());
}

}  // namespace qelvo::install
