#include "launcher-core/install/repair_codec.hpp"

#include <unistd.h>
#include <zstd.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "launcher-core/install/digests.hpp"
#include "launcher-core/install/early_writeback.hpp"
#include "launcher-core/install/hash_pipeline.hpp"
#include "launcher-core/install/rehash_test_hooks.hpp"
#include "launcher-core/install/zstd_frame.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fault_injection.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

RepairSourceError library_error(std::size_t code) {
  return RepairSourceError::frame_invalid(ZSTD_getErrorName(code));
}

Status<RepairSourceError> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(RepairSourceError::io(platform::OsError::last()));
  return ok_unit;
}

Result<std::uint64_t, RepairSourceError> length_of(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return err(RepairSourceError::io(st.error()));
  return st->size;
}

Status<RepairSourceError> check_compressed_size(std::uint64_t length, std::uint64_t base_size) {
  auto bound = zstd_compress_bound(base_size);
  if (!bound) return err(bound.error());
  if (length < 1 || length > bound.value()) {
    return err(RepairSourceError::compressed_size_out_of_range(length, bound.value()));
  }
  return ok_unit;
}

// Sets the worker threads of the compression. A library built without threads refuses any count
// above 0 (as does the named fault point kRepairWorkersRefusedFault in test builds); the frame is
// then made on the calling thread, in the same format.
Status<RepairSourceError> set_workers(ZSTD_CCtx* c, int workers) {
  if (workers > 0 && !platform::fault_named(kRepairWorkersRefusedFault) &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers))) {
    return ok_unit;
  }
  if (std::size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0); ZSTD_isError(r)) {
    return err(library_error(r));
  }
  return ok_unit;
}

RepairSourceError cancelled_in(RepairSourcePhase phase) {
  return RepairSourceError::cancelled(std::string(repair_phase_name(phase)));
}

// The first failed write of `pipeline`, once its write_failed() is set.
RepairSourceError write_failure(HashPipeline& pipeline) {
  auto w = pipeline.written();
  return RepairSourceError::io(w ? platform::OsError::custom("write failed") : w.error());
}

// Whether every thread of `pipeline` started; else the step fails with why one could not.
Status<RepairSourceError> check_started(const HashPipeline& pipeline) {
  if (auto s = pipeline.started(); !s) return err(RepairSourceError::io(s.error()));
  return ok_unit;
}

struct Decoded {
  std::uint64_t compressed = 0;  // bytes read from the source
  sha256::Digest source_digest;  // SHA-256 of those bytes
};

// Decodes one frame of `source` (already checked and rewound) into `out` (none when < 0), checking
// the expansion bound, the end of the frame, trailing data, the output size and digest.
Result<Decoded, RepairSourceError> decode_frame(int source, const files::FileIdentity& base,
                                                int out, RepairSourcePhase phase,
                                                const ProgressSink& progress) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return err(RepairSourceError::frame_invalid("Allocation error : not enough memory"));
  if (std::size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax,
                                             kRepairWindowLogLimit);
      ZSTD_isError(r)) {
    return err(library_error(r));
  }
  const std::string_view operation = repair_phase_operation(phase);
  report(progress, operation, kRepairProgressTarget, 0, base.size);
  // The source and the output are hashed on two further threads, and the output is written on a
  // third; an input buffer is taken anew only once the decoder has consumed the last one.
  HashPipeline source_hash(kRepairChunk);
  HashPipeline output_hash(kRepairChunk, out);
  if (auto s = check_started(source_hash); !s) return err(s.error());
  if (auto s = check_started(output_hash); !s) return err(s.error());
  Decoded result;
  std::uint64_t count = 0;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool eof = false;
  for (;;) {
    if (in.pos == in.size && !eof) {
      // The source read answers "cancelled" once a stop is asked for.
      if (progress.cancel_requested()) return err(cancelled_in(phase));
      unsigned char* input = source_hash.buffer();
      auto got = platform::read_some(source, input, kRepairChunk);
      if (!got) return err(repair_source_io_error(got.error()));
      if (got.value() == 0) {
        eof = true;
      } else {
        source_hash.hash(got.value());
        result.compressed += got.value();
      }
      in = ZSTD_inBuffer{input, got.value(), 0};
    }
    unsigned char* output = output_hash.buffer();
    ZSTD_outBuffer o{output, kRepairChunk, 0};
    const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return err(library_error(ret));
    if (o.pos > 0) {
      if (__builtin_add_overflow(count, o.pos, &count)) {
        return err(RepairSourceError::overflow("decompressed size"));
      }
      if (count > base.size) return err(RepairSourceError::expanded_beyond(base.size, count));
      output_hash.hash(o.pos);
      if (output_hash.write_failed()) return err(write_failure(output_hash));
      report(progress, operation, kRepairProgressTarget, count, base.size);
    }
    if (ret == 0) break;
    if (eof && in.pos == in.size && o.pos < o.size) {
      return err(RepairSourceError::frame_invalid("incomplete frame"));
    }
  }
  if (output_hash.write_failed()) return err(write_failure(output_hash));
  if (in.pos < in.size) return err(RepairSourceError::trailing_data());
  unsigned char extra = 0;
  auto more = platform::read_some(source, &extra, 1);
  if (!more) return err(RepairSourceError::io(more.error()));
  if (more.value() != 0) return err(RepairSourceError::trailing_data());
  if (count != base.size) return err(RepairSourceError::size_mismatch("pristine base", base.size, count));
  if (out >= 0) {
    if (auto w = output_hash.written(); !w) return err(RepairSourceError::io(w.error()));
  }
  auto output_matches = output_hash.finish_matches(base.sha256);
  if (!output_matches) return err(RepairSourceError::io(output_matches.error()));
  if (!output_matches.value()) return err(RepairSourceError::identity_mismatch("pristine base"));
  // A source digest that could not be made leaves nothing to bind: the step's I/O failure.
  auto source_digest = source_hash.finish();
  if (!source_digest) return err(RepairSourceError::io(source_digest.error()));
  result.source_digest = source_digest.value();
  return result;
}

// The whole decode of `source` into `out` (none when < 0): its length within 1..=compress bound
// and, with `expected`, equal to expected->size before anything is decoded; the frame header; the
// frame against `base`; every byte of the file read; then, with `expected`, the SHA-256 of those
// bytes equal to expected->sha256. Gives the file's own identity.
Result<files::FileIdentity, RepairSourceError> decode_source(
    int source, const std::optional<files::FileIdentity>& expected, const files::FileIdentity& base,
    int out, RepairSourcePhase phase, const ProgressSink& progress) {
  auto length = length_of(source);
  if (!length) return err(length.error());
  if (auto r = check_compressed_size(length.value(), base.size); !r) return err(r.error());
  if (expected && expected->size != length.value()) {
    return err(RepairSourceError::size_mismatch("repair source", expected->size, length.value()));
  }
  if (auto r = check_zstd_frame_header(source, base.size); !r) return err(r.error());
  if (auto r = rewind(source); !r) return err(r.error());
  auto decoded = decode_frame(source, base, out, phase, progress);
  if (!decoded) return err(decoded.error());
  if (decoded->compressed != length.value()) {
    return err(
        RepairSourceError::size_mismatch("repair source", length.value(), decoded->compressed));
  }
  // The expected size was the length before decoding, and every byte of the length was read.
  if (expected && !digest_matches_hex(decoded->source_digest, expected->sha256)) {
    return err(RepairSourceError::identity_mismatch("repair source"));
  }
  return files::FileIdentity{length.value(), sha256::to_hex(decoded->source_digest)};
}

}  // namespace

std::string_view repair_phase_operation(RepairSourcePhase phase) {
  static constexpr std::array<std::string_view, 6> kIds{
      "repair-source-compressing", "repair-source-verifying", "repair-source-restoring",
      "repair-base-verifying",     "repair-source-binding",   "repair-base-binding"};
  return kIds[static_cast<std::size_t>(phase)];
}

std::string_view repair_phase_name(RepairSourcePhase phase) {
  static constexpr std::array<std::string_view, 6> kNames{
      "Compressing",           "VerifyingRepairSource", "RestoringPristineBase",
      "VerifyingPristineBase", "BindingRepairSource",   "BindingPristineBase"};
  return kNames[static_cast<std::size_t>(phase)];
}

int repair_compression_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 1;
  return cores > 8 ? 8 : static_cast<int>(cores);
}

Result<files::FileIdentity, RepairSourceError> decode_repair_source(
    int source, const files::FileIdentity& base, RepairSourcePhase phase,
    const ProgressSink& progress, const std::optional<files::FileIdentity>& expected_source) {
  return decode_source(source, expected_source, base, -1, phase, progress);
}

Result<files::FileIdentity, RepairSourceError> compress_repair_source(
    int base_file, int stage, const files::FileIdentity& base, const ProgressSink& progress,
    int workers) {
  if (auto r = rewind(base_file); !r) return err(r.error());
  const std::string_view operation = repair_phase_operation(RepairSourcePhase::Compressing);
  report(progress, operation, kRepairProgressTarget, 0, base.size);
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return err(RepairSourceError::frame_invalid("Allocation error : not enough memory"));
  ZSTD_CCtx* c = cctx.get();
  for (std::size_t r : {ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1),
                        ZSTD_CCtx_loadDictionary(c, nullptr, 0),
                        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1),
                        ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1),
                        ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0),
                        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kRepairWindowLog),
                        ZSTD_CCtx_setPledgedSrcSize(c, base.size)}) {
    if (ZSTD_isError(r)) return err(library_error(r));
  }
  if (auto r = set_workers(c, workers); !r) return err(r.error());
  HashPipeline digest(kRepairChunk);  // the base's SHA-256, beside the compression
  if (auto s = check_started(digest); !s) return err(s.error());
  std::vector<unsigned char> output(kRepairOutputChunk);
  EarlyWriteback writeback(stage);
  // The identity of the bytes written to the stage, hashed as they are written. Their count is at
  // most the stage's length, so it cannot overflow.
  sha256::Hasher written_digest;
  std::uint64_t written = 0;
  // Feeds `in` (all of it, or the end of the frame) and writes what the encoder gives back.
  const auto pump = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) -> Status<RepairSourceError> {
    for (;;) {
      ZSTD_outBuffer o{output.data(), output.size(), 0};
      const std::size_t left = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(left)) return err(library_error(left));
      if (o.pos > 0) {
        if (auto w = platform::write_all(stage, output.data(), o.pos); !w) {
          return err(RepairSourceError::io(w.error()));
        }
        writeback.wrote(o.pos);
        written_digest.update(output.data(), o.pos);
        written += o.pos;
      }
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return ok_unit;
    }
  };
  std::uint64_t processed = 0;
  while (processed < base.size) {
    const std::uint64_t remaining = base.size - processed;
    const std::size_t n = remaining < kRepairChunk ? static_cast<std::size_t>(remaining)
                                                   : kRepairChunk;
    unsigned char* input = digest.buffer();
    auto got = platform::read_full(base_file, input, n);
    if (!got) return err(RepairSourceError::io(got.error()));
    if (got.value() != n) return err(RepairSourceError::ended_early("pristine base"));
    digest.hash(n);
    ZSTD_inBuffer in{input, n, 0};
    if (auto r = pump(in, ZSTD_e_continue); !r) return err(r.error());
    if (__builtin_add_overflow(processed, n, &processed)) {
      return err(RepairSourceError::overflow("compression progress"));
    }
    report(progress, operation, kRepairProgressTarget, processed, base.size);
    if (progress.cancel_requested()) return err(cancelled_in(RepairSourcePhase::Compressing));
  }
  unsigned char extra = 0;
  auto more = platform::read_some(base_file, &extra, 1);
  if (!more) return err(RepairSourceError::io(more.error()));
  if (more.value() != 0) {
    const std::uint64_t grown = base.size == UINT64_MAX ? UINT64_MAX : base.size + 1;
    return err(RepairSourceError::size_mismatch("pristine base", base.size, grown));
  }
  auto matches = digest.finish_matches(base.sha256);
  if (!matches) return err(RepairSourceError::io(matches.error()));
  if (!matches.value()) return err(RepairSourceError::identity_mismatch("pristine base"));
  ZSTD_inBuffer none{nullptr, 0, 0};
  if (auto r = pump(none, ZSTD_e_end); !r) return err(r.error());
  if (auto f = writeback.finish(); !f) return err(RepairSourceError::io(f.error()));
  if (auto s = platform::sync_file(stage); !s) return err(RepairSourceError::io(s.error()));
  // A digest that could not be made leaves nothing to compare the stage with: an I/O failure.
  auto written_sha256 = written_digest.finish();
  if (!written_sha256) return err(RepairSourceError::io(written_sha256.error()));
  rehash_test_hooks::before_rehash("written repair source stage");
  auto length = length_of(stage);
  if (!length) return err(length.error());
  if (auto r = check_compressed_size(length.value(), base.size); !r) return err(r.error());
  // The stage must read back as exactly the bytes written, which makes the decode's identity theirs.
  return decode_repair_source(stage, base, RepairSourcePhase::VerifyingRepairSource, progress,
                              files::FileIdentity{written, sha256::to_hex(written_sha256.value())});
}

Status<RepairSourceError> decompress_repair_source(int source, const files::FileIdentity& base,
                                                   const files::FileIdentity& source_identity,
                                                   int stage, const ProgressSink& progress) {
  auto decoded = decode_source(source, source_identity, base, stage,
                               RepairSourcePhase::RestoringPristineBase, progress);
  if (!decoded) return err(decoded.error());
  if (auto s = platform::sync_file(stage); !s) return err(RepairSourceError::io(s.error()));
  return verify_pristine_output(stage, base, RepairSourcePhase::VerifyingPristineBase, progress);
}

Status<RepairSourceError> verify_pristine_output(int file, const files::FileIdentity& base,
                                                 RepairSourcePhase phase,
                                                 const ProgressSink& progress) {
  auto length = length_of(file);
  if (!length) return err(length.error());
  if (length.value() != base.size) {
    return err(RepairSourceError::size_mismatch("pristine output", base.size, length.value()));
  }
  if (auto r = rewind(file); !r) return r;
  const std::string_view operation = repair_phase_operation(phase);
  report(progress, operation, kRepairProgressTarget, 0, base.size);
  HashPipeline digest(kRepairChunk);
  if (auto s = check_started(digest); !s) return s;
  std::uint64_t done = 0;
  while (done < base.size) {
    const std::uint64_t remaining = base.size - done;
    const std::size_t n = remaining < kRepairChunk ? static_cast<std::size_t>(remaining)
                                                   : kRepairChunk;
    auto got = platform::read_full(file, digest.buffer(), n);
    if (!got) return err(RepairSourceError::io(got.error()));
    if (got.value() != n) return err(RepairSourceError::ended_early("pristine output"));
    digest.hash(n);
    if (__builtin_add_overflow(done, n, &done)) {
      return err(RepairSourceError::overflow("verification progress"));
    }
    report(progress, operation, kRepairProgressTarget, done, base.size);
    if (progress.cancel_requested()) return err(cancelled_in(phase));
  }
  unsigned char extra = 0;
  auto more = platform::read_some(file, &extra, 1);
  if (!more) return err(RepairSourceError::io(more.error()));
  if (more.value() != 0) return err(RepairSourceError::trailing_data());
  auto matches = digest.finish_matches(base.sha256);
  if (!matches) return err(RepairSourceError::io(matches.error()));
  if (!matches.value()) return err(RepairSourceError::identity_mismatch("pristine output"));
  return ok_unit;
}

}  // namespace qelvo::install
