// The per-file verification steps that the install steps call but that belong to content
// verification (target verification with progress, the unchanged-file re-check, the read-only
// database check, the game archive receipt). The install code takes them through this interface so
// that it does not depend on the module that implements them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::install {

// How recording the game archive receipt ended.
struct ReceiptOutcome {
  enum class Kind { Recorded, Invalid, Failed };
  Kind kind = Kind::Recorded;
  std::string failure;  // Failed: the file error's text
};

class TargetChecks {
 public:
  virtual ~TargetChecks() = default;

  // Opens `path` safely and hashes it (with the database checks for client-compact): the held
  // file when it exists and matches `expected`; none when it is missing or differs.
  virtual Result<std::optional<VerifiedTargetFile>, ClientUpdateError> verify_target_file(
      TargetId target, const std::string& path, const files::FileIdentity& expected,
      const ProgressSink& progress) = 0;

  // Moves a verified stage over its target under `root` (the game client not running, the path
  // resolved without links, replacing) and verifies the file now at the target path.
  virtual Result<VerifiedTargetFile, ClientUpdateError> verify_target_at_path(
      const std::string& root, PreparedTarget stage, const ProgressSink& progress) = 0;

  // The path still names the same file object with the same size and change stamp.
  virtual Status<ClientUpdateError> reopen_unchanged_file(const VerifiedTargetFile& file) = 0;

  // SHA-256 and byte count of `fd` from its position, with progress under the target's id (the
  // "install-" id when `install`).
  virtual Result<sha256::StreamDigest, ClientUpdateError> hash_target_with_progress(
      int fd, TargetId target, std::uint64_t expected_size, bool install,
      const ProgressSink& progress) = 0;

  // The read-only check of the client database at `path`: none when it passes, else its text.
  virtual std::optional<std::string> check_client_database(const std::string& path) = 0;

  // Writes the game archive verification receipt (`hashed_after`: the held file's moment).
  virtual ReceiptOutcome record_verification_receipt(
      const std::string& receipt_path, const content_v2::VerifiedRelease& release,
      const std::string& client_root_sha256, const files::FileIdentity& identity,
      const files::FileChangeStamp& stamp,
      const std::optional<files::FileSystemTime>& hashed_after) = 0;
};

}  // namespace qelvo::install
