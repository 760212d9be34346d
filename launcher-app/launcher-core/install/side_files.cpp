#include "launcher-core/install/side_files.hpp"

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/side_file_test_hooks.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

std::string sibling(const std::string& target_path, const char* suffix) {
  auto split = files::split_parent(target_path);
  if (!split) return target_path + suffix;
  return files::join_path(split->parent, "." + split->name + suffix);
}

}  // namespace

std::string sparse_lock_path(const std::string& target_path) {
  return sibling(target_path, ".qelvo-sparse.lock");
}

std::string sparse_stage_path(const std::string& target_path) {
  return sibling(target_path, ".qelvo-sparse-stage");
}

Status<files::ContentFileError> discard_stale_file(const std::string& path) {
  auto len = files::regular_file_len(path);
  if (!len) return err(std::move(len.error()));
  if (!len->has_value()) return ok_unit;
  auto opened = files::open_regular_file(path);
  if (!opened) return err(std::move(opened.error()));
  auto id = files::handle_volume_file_id(opened->fd.get());
  if (!id) return err(std::move(id.error()));
  // Held open until it has been compared and removed.
  side_file_test_hooks::before_stale_removal(path);
  if (auto removed = client_locks::remove_stage_if_same(path, id.value()); !removed) {
    return removed;
  }
  opened->fd.reset();
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(std::move(absolute.error()));
  if (auto split = files::split_parent(absolute.value())) {
    auto dir = files::open_directory_checked(split->parent);
    if (!dir) return err(std::move(dir.error()));
    if (auto s = platform::sync_directory(dir->get()); !s) {
      return err(files::ContentFileError::io_error(s.error()));
    }
  }
  return ok_unit;
}

std::optional<Status<files::ContentFileError>> remove_unpublished_stage(
    platform::UniqueFd stage, const std::string& stage_path, const std::string& final_path) {
  if (!stage) return std::nullopt;  // closed by a publication that gave it the final name
  auto id = files::handle_volume_file_id(stage.get());
  if (!id) return std::nullopt;
  side_file_test_hooks::before_stale_removal(stage_path);
  if (!client_locks::stage_never_published(stage_path, final_path, id.value())) {
    return std::nullopt;
  }
  auto removed = client_locks::remove_stage_if_same(stage_path, id.value());
  stage.reset();
  return removed;
}

Status<SparseError> discard_stale_sparse_stage(const std::string& path) {
  if (auto r = discard_stale_file(path); !r) return err(SparseError::storage(r.error()));
  return ok_unit;
}

Status<TargetPreparationError> remove_stale_file(const std::string& path) {
  if (auto r = discard_stale_file(path); !r) {
    return err(TargetPreparationError::storage(r.error()));
  }
  return ok_unit;
}

}  // namespace qelvo::install
