// The verification steps of this module offered through the install code's TargetChecks
// interface, so the install, recovery and preparation steps use exactly these checks. Stateless;
// one shared instance serves every thread.
#pragma once

#include "launcher-core/install/target_checks.hpp"

namespace qelvo::assessment {

using files::TargetId;

class VerificationChecks final : public install::TargetChecks {
 public:
  // verify_target_file and hash_target_with_progress report under the "install-" operation ids
  // when the install steps ask for them (hash: when `install`).
  Result<std::optional<install::VerifiedTargetFile>, install::ClientUpdateError> verify_target_file(
      TargetId target, const std::string& path, const files::FileIdentity& expected,
      const install::ProgressSink& progress) override;
  Result<install::VerifiedTargetFile, install::ClientUpdateError> verify_target_at_path(
      const std::string& root, install::PreparedTarget stage,
      const install::ProgressSink& progress) override;
  Status<install::ClientUpdateError> reopen_unchanged_file(
      const install::VerifiedTargetFile& file) override;
  Result<sha256::StreamDigest, install::ClientUpdateError> hash_target_with_progress(
      int fd, TargetId target, std::uint64_t expected_size, bool install,
      const install::ProgressSink& progress) override;
  std::optional<std::string> check_client_database(const std::string& path) override;
  install::ReceiptOutcome record_verification_receipt(
      const std::string& receipt_path, const content_v2::VerifiedRelease& release,
      const std::string& client_root_sha256, const files::FileIdentity& identity,
      const files::FileChangeStamp& stamp,
      const std::optional<files::FileSystemTime>& hashed_after) override;
};

// The shared instance.
install::TargetChecks& verification_checks();

}  // namespace qelvo::assessment
