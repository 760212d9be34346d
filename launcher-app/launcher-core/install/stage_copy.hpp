// Stage copies of the three small targets: the verified blob copied beside its target under the
// release's stage name, verified there, and reused by a later attempt of the same release. A stage
// is only ever created new; a failed copy leaves no stage behind (best effort).
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/content_v2/manifest_records.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

inline constexpr std::size_t kCopyChunk = 131072;

// Copies `source` from offset 0 into a new file at `stage_path` in 131072-byte chunks: exactly
// `size` bytes (more read than that, or fewer at the end: PreparedTargetMismatch), flushed, its
// folder synced. Both descriptors are closed on return. A taken stage name or an unsafe folder:
// storage error; read, write and flush failures: Io; an overflowing total: SizeOverflow.
Status<ClientUpdateError> copy_into_stage(TargetId target, platform::UniqueFd source,
                                          const std::string& stage_path, std::uint64_t size);

// The verified stage of one small target: the artifact must be "full" (WrongDeliveryMethod) and the
// blob equal to its blob and final identity (FullFileMismatch); an existing matching stage is taken
// as it is; otherwise a leftover plain file is removed by identity (remove_stale_stage: a folder
// or link there, or another object put in its place after it was looked at, is a storage error and
// stays), the blob verified again (FullFileMismatch), copied, and the copy verified
// (PreparedTargetMismatch).
// A failed copy removes the stage it created while the stage path still names that file; a file
// that took the name meanwhile stays, and a stage that fails its verification stays for the next
// attempt to remove.
Result<VerifiedTargetFile, ClientUpdateError> open_target_stage(
    const std::string& root, const std::string& manifest_sha256,
    const content_v2::Artifact& artifact, const VerifiedBlob& blob, TargetChecks& checks,
    const ProgressSink& progress);

// Removes a leftover managed stage by identity: nothing there is fine; a folder or link, or a path
// that changed between the look and the removal: storage error.
Status<ClientUpdateError> remove_stale_stage(const std::string& path);

}  // namespace qelvo::install
