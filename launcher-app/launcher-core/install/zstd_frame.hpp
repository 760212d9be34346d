// The frame rules of a repair source: one ordinary zstd frame with a content checksum, no
// dictionary, its content size in the header equal to the pristine base size, and a window of at
// most 8 MiB; the whole file no longer than the compress bound of the base size.
#pragma once

#include <cstdint>

#include "launcher-core/install/repair_source_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

inline constexpr std::uint64_t kRepairWindowLimit = 8388608;  // 2^23
inline constexpr int kRepairWindowLogLimit = 23;

// n + n/256, plus (131072 - n) / 2048 when n < 131072; overflow: Overflow("zstd compressed bound").
Result<std::uint64_t, RepairSourceError> zstd_compress_bound(std::uint64_t n);

// Rewinds `fd` and reads at most its first 18 bytes: magic, descriptor bits (reserved, checksum,
// dictionary), the content size (present, read from the header's field, equal to `expected_size`
// whatever 64-bit value it declares) and the window (at most 8388608). The first failed rule is the
// error; read and seek failures are Io.
Status<RepairSourceError> check_zstd_frame_header(int fd, std::uint64_t expected_size);

}  // namespace qelvo::install
