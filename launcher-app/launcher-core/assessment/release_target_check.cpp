#include "launcher-core/assessment/release_target_check.hpp"

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/receipt_match.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/client_root.hpp"

namespace qelvo::assessment {

using install::ClientUpdateError;

Result<TargetMatch, ClientUpdateError> check_target_against_release(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& receipt_path, TargetId target, const std::string& path,
    std::span<const FileIdentity> candidates, const install::ProgressSink& progress) {
  if (target != TargetId::GamePak) {
    return verify_target_file(target, path, candidates, VerificationMode::Plain, progress);
  }
  auto root_sha256 = install::client_root_sha256(client_root);
  if (!root_sha256) return err(ClientUpdateError::io(root_sha256.error()));
  auto reused = match_game_pak_by_receipt(release, *root_sha256, receipt_path, path, candidates,
                                          verification_checks());
  if (!reused) return err(std::move(reused).error());
  switch (reused->kind) {
    case ReceiptAnswer::Kind::Vouched:
      return std::move(reused->match);
    case ReceiptAnswer::Kind::SizeChanged:
      return TargetMatch::unmatched();
    case ReceiptAnswer::Kind::NotVouched:
      break;
  }
  auto match = verify_target_file(target, path, candidates, VerificationMode::Plain, progress);
  if (match && match->matched()) {
    // Best effort: without a receipt the next assessment hashes the archive again.
    (void)record_verification_receipt(receipt_path, release, *root_sha256, match->file->identity,
                                      match->file->stamp, match->file->hashed_after);
  }
  return match;
}

}  // namespace qelvo::assessment
