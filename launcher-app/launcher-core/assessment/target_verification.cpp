#include "launcher-core/assessment/target_verification.hpp"

#include <unistd.h>

#include <algorithm>

#include "launcher-core/assessment/receipt_moment.hpp"
#include "launcher-core/assessment/receipt_test_hooks.hpp"
#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/assessment/sqlite_check.hpp"
#include "launcher-core/assessment/target_hash.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::assessment {

using install::ClientUpdateError;

Result<TargetMatch, ClientUpdateError> verify_target_file(TargetId target, const std::string& path,
                                                          std::span<const FileIdentity> candidates,
                                                          VerificationMode mode,
                                                          const install::ProgressSink& progress,
                                                          ArchiveMoment moment) {
  const bool database = target == TargetId::ClientCompact;
  if (database) {
    if (auto companions = check_sqlite_companions(path); !companions) {
      return err(ClientUpdateError::compact_database_invalid(companions.error().text()));
    }
  }
  auto len = files::regular_file_len(path);
  if (!len) return err(file_error_to_verify_error(len.error()));
  if (!*len) return TargetMatch::unmatched();
  const std::uint64_t size = **len;
  if (std::none_of(candidates.begin(), candidates.end(),
                   [size](const FileIdentity& c) { return c.size == size; })) {
    return TargetMatch::unmatched();
  }

  auto opened = files::open_regular_file(path);
  if (!opened) return err(file_error_to_verify_error(opened.error()));
  if (opened->size != size) return TargetMatch::unmatched();
  auto before = files::file_change_stamp_of(opened->fd.get());
  if (!before) return err(file_error_to_verify_error(before.error()));
  // The game archive's receipt needs the drive's clock before the first byte is read.
  std::optional<files::FileSystemTime> hashed_after;
  if (target == TargetId::GamePak) {
    hashed_after = moment == ArchiveMoment::AfterTheTick ? settled_moment_beside(path, *before)
                                                         : moment_beside(path, *before);
  }

  auto identity = hash_target_with_progress(opened->fd.get(), target, size, mode, progress);
  if (!identity) return err(std::move(identity).error());
  if (target == TargetId::GamePak) {
    receipt_test_hooks::after_game_pak_hashed(opened->fd.get(), identity->size);
  }
  auto after = files::file_change_stamp_of(opened->fd.get());
  if (!after) return err(file_error_to_verify_error(after.error()));
  if (!(*after == *before)) return err(ClientUpdateError::prepared_target_changed(target));

  auto hit = std::find_if(candidates.begin(), candidates.end(), [&](const FileIdentity& c) {
    return file_identity_eq(c, *identity);
  });
  if (hit == candidates.end()) return TargetMatch::unmatched();

  if (database) {
    if (auto checked = check_client_database(path); !checked) {
      return err(ClientUpdateError::compact_database_invalid(checked.error().text()));
    }
  }
  VerifiedTargetFile file{target, path, *identity, *before, std::move(opened->fd), hashed_after};
  if (auto unchanged = reopen_unchanged_file(file); !unchanged) return err(unchanged.error());
  if (::lseek(file.file.get(), 0, SEEK_SET) != 0) {
    return err(ClientUpdateError::io(platform::OsError::last()));
  }
  TargetMatch match;
  match.file = std::move(file);
  match.candidate = static_cast<std::size_t>(hit - candidates.begin());
  return match;
}

}  // namespace qelvo::assessment
