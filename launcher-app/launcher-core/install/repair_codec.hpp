// Compression and decompression of the repair source with every size, digest and frame check.
// Everything streams through a 131072-byte work buffer (compressed output through 32768 bytes), so
// memory stays the same whatever the base size. Frames written: level 1, content checksum, content
// size, no dictionary id, window log 19, pledged size = base size (zstd worker threads may share
// the compression where the library has them; the output is one frame either way). Frames read: the
// rules of check_zstd_frame_header and a decoder window limit of 2^23.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/repair_source_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

enum class RepairSourcePhase {
  Compressing,
  VerifyingRepairSource,
  RestoringPristineBase,
  VerifyingPristineBase,
  BindingRepairSource,
  BindingPristineBase,
};
// "repair-source-compressing", "repair-source-verifying", "repair-source-restoring",
// "repair-base-verifying", "repair-source-binding", "repair-base-binding".
std::string_view repair_phase_operation(RepairSourcePhase phase);
// "Compressing", "VerifyingRepairSource", "RestoringPristineBase", "VerifyingPristineBase",
// "BindingRepairSource", "BindingPristineBase".
std::string_view repair_phase_name(RepairSourcePhase phase);

inline constexpr std::string_view kRepairProgressTarget = "repair-source";
inline constexpr std::size_t kRepairChunk = 131072;
inline constexpr std::size_t kRepairOutputChunk = 32768;
inline constexpr int kRepairWindowLog = 19;

// Decodes the whole repair source `source` without writing: its length within 1..=compress bound,
// the frame header, the decoder limit, no trailing data, every compressed byte read, and the output
// equal in size and SHA-256 to `base`. With `expected_source` (the identity of the bytes that were
// written as this repair source), the length must equal its size before anything is decoded, and
// the size and SHA-256 of the bytes read must equal it at the end. Gives the repair source's own
// identity: its length and the SHA-256 of its bytes.
Result<files::FileIdentity, RepairSourceError> decode_repair_source(
    int source, const files::FileIdentity& base, RepairSourcePhase phase,
    const ProgressSink& progress,
    const std::optional<files::FileIdentity>& expected_source = std::nullopt);

// Compresses the pristine base `base_file` (from its start, exactly base.size bytes whose digest is
// base.sha256) into the new, empty stage `stage`, hashing the bytes as it writes them, flushes it
// and decodes it again in phase VerifyingRepairSource with the identity of the bytes written
// expected: the stage must read back as exactly those bytes ("repair source" size mismatch or
// identity mismatch otherwise). Gives the identity of the repair source written (its size and the
// SHA-256 of its bytes). `workers`: zstd worker threads; 0, or a library that refuses threads,
// compresses on the calling thread.
Result<files::FileIdentity, RepairSourceError> compress_repair_source(
    int base_file, int stage, const files::FileIdentity& base, const ProgressSink& progress,
    int workers);

// Restores the pristine base from `source` into `stage` by the decode of decode_repair_source with
// `source_identity` expected, then flushes the stage and re-hashes it in phase
// VerifyingPristineBase.
Status<RepairSourceError> decompress_repair_source(int source, const files::FileIdentity& base,
                                                   const files::FileIdentity& source_identity,
                                                   int stage, const ProgressSink& progress);

// Re-hashes `file` from its start: length, content and no further byte against `base`.
Status<RepairSourceError> verify_pristine_output(int file, const files::FileIdentity& base,
                                                 RepairSourcePhase phase,
                                                 const ProgressSink& progress);

// The default worker count of compress_repair_source: the machine's cores, at most 8.
int repair_compression_workers();

// Test builds: the named fault point (platform/os/fault_injection) that makes the library's refusal
// of worker threads happen in compress_repair_source.
inline constexpr std::string_view kRepairWorkersRefusedFault = "repair-compression-workers";

}  // namespace qelvo::install
