#include "launcher-core/install/repair_location.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::install {
namespace {

std::vector<std::string> three_paths(const RepairSidePaths& p) { return {p.target, p.lock, p.stage}; }

Result<RepairSidePaths, TargetPreparationError> side_paths(const std::string& repair_path) {
  auto paths = repair_side_paths(repair_path);
  if (!paths) return err(TargetPreparationError::repair_source(std::move(paths.error())));
  return std::move(paths.value());
}

std::string parent_of(const std::string& absolute) {
  auto split = files::split_parent(absolute);
  return split ? split->parent : absolute;
}

}  // namespace

Result<std::string, TargetPreparationError> repair_source_paths(const std::string& data_root) {
  auto absolute = files::absolute_lexical_path(data_root);
  if (!absolute) return err(TargetPreparationError::storage(absolute.error()));
  return files::join_path(files::join_path(absolute.value(), std::string(kRepairFolderName)),
                          std::string(kRepairSourceName));
}

Result<std::string, TargetPreparationError> nearest_existing_ancestor(const std::string& path) {
  std::string at = path;
  for (;;) {
    auto own = platform::own_status(at);
    if (own) return at;
    if (!own.error().is_not_found()) return err(TargetPreparationError::io(own.error()));
    auto split = files::split_parent(at);
    if (!split) return err(TargetPreparationError::repair_path_conflict(path));
    at = split->parent;
  }
}

Result<std::uint64_t, TargetPreparationError> volume_serial_of(const std::string& path) {
  auto own = platform::own_status(path);
  if (!own) return err(TargetPreparationError::io(own.error()));
  return own->id.device;
}

Result<std::string, TargetPreparationError> check_repair_source_conflicts(
    const std::string& repair_path, const std::string& client_root,
    const std::vector<std::string>& blob_paths) {
  auto paths = side_paths(repair_path);
  if (!paths) return err(std::move(paths.error()));
  const auto conflict = [&] { return TargetPreparationError::repair_path_conflict(paths->target); };
  auto root = files::absolute_lexical_path(client_root);
  if (!root) return err(TargetPreparationError::storage(root.error()));
  for (const std::string& p : three_paths(paths.value())) {
    if (lies_at_or_under(p, root.value(), true)) return err(conflict());
  }
  if (auto canonical_root = canonical_path(client_root)) {
    std::string at = parent_of(paths->target);
    for (;;) {
      auto own = platform::own_status(at);
      if (own) {
        if (auto c = canonical_path(at); c && lies_at_or_under(c.value(), canonical_root.value(), false)) {
          return err(conflict());
        }
        break;
      }
      if (!own.error().is_not_found()) break;
      auto split = files::split_parent(at);
      if (!split) break;
      at = split->parent;
    }
  }
  for (const std::string& blob : blob_paths) {
    auto absolute = files::absolute_lexical_path(blob);
    if (!absolute) return err(TargetPreparationError::storage(absolute.error()));
    for (const std::string& p : three_paths(paths.value())) {
      if (paths_equal_fold(absolute.value(), p)) return err(conflict());
    }
  }
  return paths->target;
}

Status<TargetPreparationError> probe_repair_source_location(
    const std::string& repair_path, const std::string& client_root,
    const std::vector<std::string>& blob_paths) {
  auto repair = check_repair_source_conflicts(repair_path, client_root, blob_paths);
  if (!repair) return err(std::move(repair.error()));
  const auto conflict = [&] { return TargetPreparationError::repair_path_conflict(repair.value()); };
  auto canonical_root = canonical_path(client_root);
  if (!canonical_root) return err(TargetPreparationError::io(canonical_root.error()));
  auto existing = nearest_existing_ancestor(parent_of(repair.value()));
  if (!existing) {
    if (existing.error().kind() == TargetPreparationError::Kind::RepairPathConflict) {
      return err(conflict());
    }
    return err(std::move(existing.error()));
  }
  if (auto chain = files::check_directory_chain(existing.value()); !chain) {
    return err(TargetPreparationError::storage(chain.error()));
  }
  auto canonical_existing = canonical_path(existing.value());
  if (!canonical_existing) return err(TargetPreparationError::io(canonical_existing.error()));
  if (lies_at_or_under(canonical_existing.value(), canonical_root.value(), false)) {
    return err(conflict());
  }
  auto paths = side_paths(repair.value());
  if (!paths) return err(std::move(paths.error()));
  std::vector<std::string> existing_canonical;
  for (const std::string& p : three_paths(paths.value())) {
    auto c = canonical_path(p);
    if (!c) {
      if (c.error().is_not_found()) continue;
      return err(TargetPreparationError::io(c.error()));
    }
    if (lies_at_or_under(c.value(), canonical_root.value(), false)) return err(conflict());
    existing_canonical.push_back(c.value());
  }
  for (const std::string& blob : blob_paths) {
    auto absolute = files::absolute_lexical_path(blob);
    if (!absolute) return err(TargetPreparationError::storage(absolute.error()));
    auto c = canonical_path(absolute.value());
    if (!c) {
      if (c.error().is_not_found()) continue;
      return err(TargetPreparationError::io(c.error()));
    }
    for (const std::string& e : existing_canonical) {
      if (paths_equal_by_components(c.value(), e)) return err(conflict());
    }
  }
  // A stage left as the repair source's second name by an interrupted publication is removed
  // rather than refused.
  if (auto dropped = drop_second_name_of_output(paths.value()); !dropped) {
    return err(TargetPreparationError::storage(dropped.error()));
  }
  for (const std::string& p : three_paths(paths.value())) {
    auto len = files::regular_file_len(p);
    if (!len) return err(TargetPreparationError::storage(len.error()));
    if (!len->has_value()) continue;
    auto opened = files::open_regular_file(p);
    if (!opened) return err(TargetPreparationError::storage(opened.error()));
    auto st = platform::status_of(opened->fd.get());
    if (!st) return err(TargetPreparationError::io(st.error()));
    if (st->link_count != 1) return err(conflict());
  }
  return ok_unit;
}

Result<std::string, TargetPreparationError> inspect_repair_source(const std::string& client_root,
                                                                  const std::string& data_root) {
  auto path = repair_source_paths(data_root);
  if (!path) return path;
  if (auto probed = probe_repair_source_location(path.value(), client_root, {}); !probed) {
    return err(std::move(probed.error()));
  }
  return path;
}

Status<TargetPreparationError> check_repair_source_paths(const std::string& client_root,
                                                         const std::string& data_root) {
  auto path = repair_source_paths(data_root);
  if (!path) return err(std::move(path.error()));
  auto checked = check_repair_source_conflicts(path.value(), client_root, {});
  if (!checked) return err(std::move(checked.error()));
  return ok_unit;
}

}  // namespace qelvo::install
