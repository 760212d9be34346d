// Hashing of one managed target through its held descriptor, with "verification-progress" steps.
#pragma once

#include <cstdint>

#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

// The hashing block: one zero-filled buffer of this size per hash, reused for every read.
inline constexpr std::size_t kTargetHashBlock = 0x20000;

// SHA-256 and byte count of everything from the descriptor's position to its end, read in
// kTargetHashBlock steps. After each block the sink gets (operation id of `mode`, plain target id,
// bytes so far, `total`); nothing before the first block or after the last. `total` is for
// progress only: the count is not compared with it here. A read failure is Io.
Result<files::FileIdentity, install::ClientUpdateError> hash_target_with_progress(
    int fd, TargetId target, std::uint64_t total, VerificationMode mode,
    const install::ProgressSink& progress);

}  // namespace qelvo::assessment
