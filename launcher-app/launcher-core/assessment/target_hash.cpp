#include "launcher-core/assessment/target_hash.hpp"

#include <fcntl.h>

#include "launcher-core/assessment/hook_points.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::assessment {

Result<files::FileIdentity, install::ClientUpdateError> hash_target_with_progress(
    int fd, TargetId target, std::uint64_t total, VerificationMode mode,
    const install::ProgressSink& progress) {
  hook_points::target_hashed(target);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::string_view operation = target_operation_id(target, mode);
  const std::string_view target_id = target_operation_id(target, VerificationMode::Plain);
  auto hashed = sha256::hash_descriptor(
      fd, std::nullopt,
      [&](std::uint64_t completed) {
        install::report(progress, operation, target_id, completed, total);
      },
      kTargetHashBlock);
  if (!hashed) return err(install::ClientUpdateError::io(std::move(hashed).error()));
  return files::FileIdentity{hashed->bytes, sha256::to_hex(hashed->digest)};
}

}  // namespace qelvo::assessment
