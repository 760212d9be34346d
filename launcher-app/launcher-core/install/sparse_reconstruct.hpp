// Rebuilding game_pak from a verified sparse-v1 representation over its pristine base into a stage
// file, and the re-hash of an open file against an identity. Both stream through one 131072-byte
// buffer; the base and the payload are read once each.
#pragma once

#include <string>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// Writes base bytes between the overwrites, the overwrites' payload bytes in place of the base bytes
// they replace (which are read only for the base digest), the base tail and the appended payload,
// reporting "game-pak-reconstructing" of base.size + payloadSize; then requires the base and the
// blob exhausted, the output and payload sizes, the base and payload digests; flushes the stage and
// verifies it ("command-owned stage", "game-pak-stage-verifying"). The blob must be positioned at
// its payload, the base at its start.
Status<SparseError> reconstruct_sparse_stage(const SparseRepresentation& rep, int base, int stage,
                                             const ProgressSink& progress);

// Re-hashes `fd` from offset 0 against `expected`: a non-regular file or another size is
// SizeMismatch(part); a short read EndedEarly(part); a further byte TrailingData; another digest
// IdentityMismatch(part). Progress in `phase` for target "game-pak".
Status<SparseError> verify_and_bind_stage(int fd, const files::FileIdentity& expected,
                                          const std::string& part, std::string_view phase,
                                          const ProgressSink& progress);

}  // namespace qelvo::install
