#include "launcher-core/assessment/reopen.hpp"

#include "launcher-core/assessment/sqlite_check.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::assessment {

using files::TargetId;
using install::ClientUpdateError;

Status<ClientUpdateError> reopen_unchanged_file(const install::VerifiedTargetFile& file) {
  if (file.target == TargetId::ClientCompact) {
    if (auto companions = check_sqlite_companions(file.path); !companions) {
      return err(ClientUpdateError::compact_database_invalid(companions.error().text()));
    }
  }
  auto reopened = files::open_regular_file(file.path);
  if (!reopened) return err(file_error_to_verify_error(reopened.error()));
  const auto changed = ClientUpdateError::prepared_target_changed(file.target);
  if (reopened->size != file.identity.size) return err(changed);

  auto reopened_stamp = files::file_change_stamp_of(reopened->fd.get());
  if (!reopened_stamp) return err(file_error_to_verify_error(reopened_stamp.error()));
  if (!(*reopened_stamp == file.stamp)) return err(changed);
  auto held_stamp = files::file_change_stamp_of(file.file.get());
  if (!held_stamp) return err(file_error_to_verify_error(held_stamp.error()));
  if (!(*held_stamp == file.stamp)) return err(changed);

  auto reopened_id = files::handle_volume_file_id(reopened->fd.get());
  if (!reopened_id) return err(file_error_to_verify_error(reopened_id.error()));
  auto held_id = files::handle_volume_file_id(file.file.get());
  if (!held_id) return err(file_error_to_verify_error(held_id.error()));
  if (!(*reopened_id == *held_id)) return err(changed);
  return ok_unit;
}

}  // namespace qelvo::assessment
