// Reading a sparse-v1 blob: magic "QELVO-SPARSE-V1" and NUL, the 64-bit little-endian header
// length, the canonical JSON header, the payload. The whole blob is verified (sizes, canonical
// header, identities, payload and whole-file digests) before anything is written; every limit is
// checked before the bytes it governs are read. A failed read changes nothing and closes the blob.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "launcher-core/install/sparse_header.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

inline constexpr std::string_view kSparseMagic{"QELVO-SPARSE-V1\0", 16};
inline constexpr std::size_t kSparseChunk = 131072;

struct SparseRepresentation {
  files::FileIdentity base;
  files::FileIdentity target;
  std::uint64_t payloadSize = 0;
  std::string payloadSha256;
  std::uint64_t appendLength = 0;
  std::vector<SparseOverwrite> overwrites;
  std::uint64_t payloadOffset = 0;  // 24 + header length
  std::uint64_t blobSize = 0;       // the verified blob's size
  platform::UniqueFd blob;          // open for reading; the reconstruction seeks it itself
};

// Checks and reads the blob: signed sizes first, then the verified blob's binding, the file's size,
// magic, header length, header (JSON, rules, canonical form, identities), payload bounds, payload,
// trailing data and both digests.
Result<SparseRepresentation, SparseError> read_sparse_representation(
    const files::FileIdentity& signed_base, const files::FileIdentity& signed_final,
    const files::FileIdentity& signed_blob, const VerifiedBlob& blob);

// Reads exactly `n` bytes: the end of the file first is EndedEarly(part); other failures Io.
Status<SparseError> read_exact_field(int fd, void* buffer, std::size_t n, const std::string& part);
// Tries to read one more byte: false when none came, true when one did; failure Io.
Result<bool, SparseError> probe_trailing_byte(int fd);

}  // namespace qelvo::install
