#include "launcher-core/assessment/release_target_check.hpp"

#include <unistd.h>

#include <algorithm>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_root.hpp"

namespace qelvo::assessment {

using install::ClientUpdateError;

namespace {

// The game archive matched through the receipt, or none when the receipt does not vouch for it.
Result<std::optional<TargetMatch>, ClientUpdateError> match_by_receipt(
    const content_v2::VerifiedRelease& release, const std::string& root_sha256,
    const std::string& receipt_path, const std::string& path, std::uint64_t size,
    std::span<const FileIdentity> candidates) {
  auto opened = files::open_regular_file(path);
  if (!opened) return err(file_error_to_verify_error(opened.error()));
  if (opened->size != size) return std::optional<TargetMatch>(TargetMatch::unmatched());
  auto stamp = files::file_change_stamp_of(opened->fd.get());
  if (!stamp) return err(file_error_to_verify_error(stamp.error()));
  const auto index =
      reuse_verification_receipt(receipt_path, release, root_sha256, candidates, *stamp);
  if (!index || candidates[*index].size != size) return std::optional<TargetMatch>();

  VerifiedTargetFile file{TargetId::GamePak, path, candidates[*index], *stamp,
                          std::move(opened->fd)};
  if (auto unchanged = reopen_unchanged_file(file); !unchanged) return err(unchanged.error());
  auto again = files::file_change_stamp_of(file.file.get());
  if (!again) return err(file_error_to_verify_error(again.error()));
  if (!(*again == file.stamp)) {
    return err(ClientUpdateError::prepared_target_changed(TargetId::GamePak));
  }
  if (::lseek(file.file.get(), 0, SEEK_SET) != 0) {
    return err(ClientUpdateError::io(platform::OsError::last()));
  }
  TargetMatch match;
  match.file = std::move(file);
  match.candidate = *index;
  return std::optional<TargetMatch>(std::move(match));
}

}  // namespace

Result<TargetMatch, ClientUpdateError> check_target_against_release(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& receipt_path, TargetId target, const std::string& path,
    std::span<const FileIdentity> candidates, const install::ProgressSink& progress) {
  if (target != TargetId::GamePak) {
    return verify_target_file(target, path, candidates, VerificationMode::Plain, progress);
  }
  const std::string root_sha256 = install::client_root_sha256(client_root);
  auto len = files::regular_file_len(path);
  if (!len) return err(file_error_to_verify_error(len.error()));
  const bool size_fits =
      *len && std::any_of(candidates.begin(), candidates.end(),
                          [&](const FileIdentity& c) { return c.size == **len; });
  if (size_fits) {
    auto reused = match_by_receipt(release, root_sha256, receipt_path, path, **len, candidates);
    if (!reused) return err(std::move(reused).error());
    if (*reused) return std::move(**reused);
  }
  auto match = verify_target_file(target, path, candidates, VerificationMode::Plain, progress);
  if (match && match->matched()) {
    // Best effort: without a receipt the next assessment hashes the archive again.
    (void)record_verification_receipt(receipt_path, release, root_sha256, match->file->identity,
                                      match->file->stamp);
  }
  return match;
}

}  // namespace qelvo::assessment
