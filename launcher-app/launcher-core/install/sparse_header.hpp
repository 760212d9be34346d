// The JSON header of a sparse-v1 blob: what the patch says about its base, its target, its payload
// and the ranges it overwrites. Its bytes must be exactly the canonical serialization (no
// whitespace, keys in bytewise order at every level, plain decimal integers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

inline constexpr std::uint64_t kSparseHeaderLimit = 1048576;         // 1 MiB
inline constexpr std::uint64_t kSparsePayloadLimit = 1073741824;     // 1 GiB
inline constexpr std::uint64_t kSparseBlobLimit = 1074790424;        // payload + header + 24
inline constexpr std::size_t kSparseOverwriteLimit = 8192;

struct SparseOverwrite {
  std::uint64_t offset = 0;  // position in the base
  std::uint64_t length = 0;  // > 0
  bool operator==(const SparseOverwrite&) const = default;
};

struct SparseHeader {
  std::uint64_t schemaVersion = 0;
  std::string format;
  files::FileIdentity base;
  files::FileIdentity target;
  std::uint64_t payloadSize = 0;
  std::string payloadSha256;
  std::vector<SparseOverwrite> overwrites;
  std::uint64_t appendLength = 0;
  bool operator==(const SparseHeader&) const = default;
};

// Strict reading: all eight keys, none twice, no other key (also inside the identities and the
// overwrites); integers only; a payloadSha256 that is not 64 lower-case hexadecimal digits fails
// with "launcher content v2 SHA-256 is invalid".
Result<SparseHeader, json::Error> parse_sparse_header(std::string_view bytes);

// The header's rules in their fixed order (format, identity sizes, growth, payload and append
// bounds, overwrite count, ordering and bounds, payload sum).
Status<SparseError> validate_sparse_header(const SparseHeader& header);

// The canonical bytes of the header.
std::string serialize_sparse_header(const SparseHeader& header);

// Member writers of the canonical form: {"sha256":..,"size":..} and the overwrites as an array of
// {"length":..,"offset":..}.
void serialize_file_identity_field(json::Value& object, std::string_view name,
                                   const files::FileIdentity& identity);
void serialize_sparse_overwrites(json::Value& object, const std::vector<SparseOverwrite>& list);

}  // namespace qelvo::install
