/*
 * Answers whether a stored receipt can stand in for hashing, going from cheap tests to costlier
 * ones: the path's size, the opened file, the receipt, then a confirmation that nothing moved
 * meanwhile. From the open onwards the stamps and the rewind work on a descriptor, which moves
 * into the answer only when the receipt vouches.
 */
#include "launcher-core/assessment/receipt_match.hpp"

#include <unistd.h>

#include <algorithm>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/files/file_system_time.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::assessment {

using install::ClientUpdateError;

Result<ReceiptAnswer, ClientUpdateError> match_game_pak_by_receipt(
    const content_v2::VerifiedRelease& release, const std::string& client_root_sha256,
    const std::string& receipt_path, const std::string& path,
    std::span<const FileIdentity> candidates, install::TargetChecks& checks) {
  using Kind = ReceiptAnswer::Kind;
  files::clear_clock_files_beside(path);
  auto len = files::regular_file_len(path);
  if (!len) return err(ClientUpdateError::storage(len.error()));
  // An absent archive leaves the inner optional empty, so it ends here as NotVouched, just like a
  // size no candidate has.
  const bool size_fits =
      len->has_value() && std::any_of(candidates.begin(), candidates.end(),
                                      [&](const FileIdentity& c) { return c.size == **len; });
  if (!size_fits) return ReceiptAnswer{};

  auto opened = files::open_regular_file(path);
  if (!opened) return err(ClientUpdateError::storage(opened.error()));
  // The size filter above judged the path's metadata, so it says nothing about a file of another
  // size opened since.
  if (opened->size != **len) return ReceiptAnswer{Kind::SizeChanged, {}};
  auto stamp = files::file_change_stamp_of(opened->fd.get());
  if (!stamp) return err(ClientUpdateError::storage(stamp.error()));
  const auto vouch =
      reuse_verification_receipt(receipt_path, release, client_root_sha256, candidates, *stamp);
  if (!vouch || candidates[vouch->candidate].size != opened->size) return ReceiptAnswer{};

  VerifiedTargetFile file{TargetId::GamePak, path, candidates[vouch->candidate], *stamp,
                          std::move(opened->fd), vouch->hashed_after};
  if (auto unchanged = checks.reopen_unchanged_file(file); !unchanged) {
    return err(std::move(unchanged).error());
  }
  // The vouch rests on the first stamp, so a change made since then would leave the identity
  // unproven.
  auto again = files::file_change_stamp_of(file.file.get());
  if (!again) return err(ClientUpdateError::storage(again.error()));
  if (!(*again == file.stamp)) {
    return err(ClientUpdateError::prepared_target_changed(TargetId::GamePak));
  }
  // lseek returns the new offset, so anything but 0 is a failure.
  if (::lseek(file.file.get(), 0, SEEK_SET) != 0) {
    return err(ClientUpdateError::io(platform::OsError::last()));
  }
  ReceiptAnswer answer{Kind::Vouched, {}};
  answer.match.file = std::move(file);
  answer.match.candidate = vouch->candidate;
  return answer;
}

}  // namespace qelvo::assessment
