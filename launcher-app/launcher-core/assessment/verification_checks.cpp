#include "launcher-core/assessment/verification_checks.hpp"

#include <array>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/recovery_verification.hpp"
#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/assessment/sqlite_check.hpp"
#include "launcher-core/assessment/target_hash.hpp"
#include "launcher-core/assessment/target_verification.hpp"

namespace qelvo::assessment {

using install::ClientUpdateError;

Result<std::optional<install::VerifiedTargetFile>, ClientUpdateError>
VerificationChecks::verify_target_file(TargetId target, const std::string& path,
                                       const files::FileIdentity& expected,
                                       const install::ProgressSink& progress) {
  const std::array<FileIdentity, 1> candidates{expected};
  auto match = assessment::verify_target_file(target, path, candidates, VerificationMode::Install,
                                              progress);
  if (!match) return err(std::move(match).error());
  return std::move(match->file);
}

Result<install::VerifiedTargetFile, ClientUpdateError> VerificationChecks::verify_target_at_path(
    const std::string& root, install::PreparedTarget stage, const install::ProgressSink& progress) {
  return assessment::verify_target_at_path(std::move(stage.file), root, progress);
}

Status<ClientUpdateError> VerificationChecks::reopen_unchanged_file(
    const install::VerifiedTargetFile& file) {
  return assessment::reopen_unchanged_file(file);
}

Result<sha256::StreamDigest, ClientUpdateError> VerificationChecks::hash_target_with_progress(
    int fd, TargetId target, std::uint64_t expected_size, bool install,
    const install::ProgressSink& progress) {
  auto identity = assessment::hash_target_with_progress(
      fd, target, expected_size, install ? VerificationMode::Install : VerificationMode::Plain,
      progress);
  if (!identity) return err(std::move(identity).error());
  return sha256::StreamDigest{*sha256::from_hex(identity->sha256), identity->size};
}

std::optional<std::string> VerificationChecks::check_client_database(const std::string& path) {
  auto checked = assessment::check_client_database(path);
  if (checked) return std::nullopt;
  return checked.error().text();
}

install::ReceiptOutcome VerificationChecks::record_verification_receipt(
    const std::string& receipt_path, const content_v2::VerifiedRelease& release,
    const std::string& client_root_sha256, const files::FileIdentity& identity,
    const files::FileChangeStamp& stamp, const std::optional<files::FileSystemTime>& hashed_after) {
  auto recorded = assessment::record_verification_receipt(
      receipt_path, release, client_root_sha256, identity, stamp, hashed_after);
  if (recorded) return install::ReceiptOutcome{};
  if (recorded.error().kind() == VerificationReceiptError::Kind::Invalid) {
    return install::ReceiptOutcome{install::ReceiptOutcome::Kind::Invalid, {}};
  }
  return install::ReceiptOutcome{install::ReceiptOutcome::Kind::Failed, recorded.error().detail()};
}

install::TargetChecks& verification_checks() {
  static VerificationChecks checks;
  return checks;
}

}  // namespace qelvo::assessment
