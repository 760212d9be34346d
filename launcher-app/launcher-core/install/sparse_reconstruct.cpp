#include "launcher-core/install/sparse_reconstruct.hpp"

#include <unistd.h>

#include "launcher-core/install/hash_pipeline.hpp"
#include "launcher-core/install/rehash_test_hooks.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

constexpr std::string_view kTarget = "game-pak";
constexpr std::string_view kReconstructing = "game-pak-reconstructing";

Status<SparseError> add_checked(std::uint64_t& total, std::uint64_t n, const char* what) {
  if (__builtin_add_overflow(total, n, &total)) return err(SparseError::overflow(what));
  return ok_unit;
}

// One pass of the reconstruction: the buffers (hashed on a second thread, the stage's bytes written
// on a third), the progress count and where it reports. Digest 0 is the base's, digest 1 the
// payload's. A write that failed is reported once every earlier byte was handed over, before any
// later failure, as if each chunk were written before the next is read.
class Pass {
 public:
  static constexpr unsigned kBase = 1, kPayload = 2;

  // `stage`: the file every chunk moved with `write` goes to.
  Pass(std::uint64_t total, const ProgressSink& progress, int stage)
      : pipe_(kSparseChunk, stage), total_(total), progress_(progress) {}

  // Moves `n` bytes from `from` (read exactly as `part`) into the digests `digest` and, with
  // `write`, to the stage.
  Status<SparseError> move(int from, const char* part, unsigned digest, bool write,
                           std::uint64_t n) {
    while (n > 0) {
      const std::size_t chunk = n < kSparseChunk ? static_cast<std::size_t>(n) : kSparseChunk;
      unsigned char* buffer = pipe_.buffer();
      if (auto r = read_exact_field(from, buffer, chunk, part); !r) return r;
      pipe_.hash(chunk, digest, write);
      if (pipe_.write_failed()) return written();
      if (auto r = add_checked(done_, chunk, "reconstruction progress"); !r) return r;
      report(progress_, kReconstructing, kTarget, done_, total_);
      if (progress_.cancel_requested()) return err(SparseError::cancelled());
      n -= chunk;
    }
    return ok_unit;
  }
  // Whether the pipeline's threads started; else why one could not.
  Status<SparseError> started() const {
    if (auto s = pipe_.started(); !s) return err(SparseError::io(s.error()));
    return ok_unit;
  }
  // Whether digest `which` equals `expected`; a digest that could not be made is an I/O failure.
  Result<bool, SparseError> matches(std::size_t which, std::string_view expected) {
    auto equal = pipe_.finish_matches(expected, which);
    if (!equal) return err(SparseError::io(equal.error()));
    return equal.value();
  }
  // Waits for every handed-over write; the first failure.
  Status<SparseError> written() {
    if (auto w = pipe_.written(); !w) return err(SparseError::io(w.error()));
    return ok_unit;
  }

 private:
  HashPipeline pipe_;
  std::uint64_t done_ = 0;
  std::uint64_t total_;
  const ProgressSink& progress_;
};

// The reconstruction up to the digest checks, through `pass`.
Status<SparseError> rebuild(const SparseRepresentation& rep, int base, Pass& pass) {
  const int blob = rep.blob.get();
  std::uint64_t p = 0, o = 0, u = 0;
  for (const SparseOverwrite& w : rep.overwrites) {
    if (w.offset < p) return err(SparseError::overflow("overwrite ordering"));
    const std::uint64_t gap = w.offset - p;
    if (auto r = pass.move(base, "base", Pass::kBase, true, gap); !r) return r;
    if (auto r = add_checked(o, gap, "output size"); !r) return r;
    if (auto r = pass.move(base, "base", Pass::kBase, false, w.length); !r) return r;
    if (auto r = pass.move(blob, "payload", Pass::kPayload, true, w.length); !r) return r;
    if (auto r = add_checked(u, w.length, "payload size"); !r) return r;
    if (auto r = add_checked(o, w.length, "output size"); !r) return r;
    p = w.offset;
    if (auto r = add_checked(p, w.length, "overwrite end"); !r) return r;
  }
  if (rep.base.size < p) return err(SparseError::overflow("base tail"));
  const std::uint64_t tail = rep.base.size - p;
  if (auto r = pass.move(base, "base", Pass::kBase, true, tail); !r) return r;
  if (auto r = add_checked(o, tail, "output size"); !r) return r;
  auto more_base = probe_trailing_byte(base);
  if (!more_base) return err(more_base.error());
  if (more_base.value()) return err(SparseError::base_trailing_data());
  if (rep.appendLength > 0) {
    if (auto r = pass.move(blob, "payload", Pass::kPayload, true, rep.appendLength); !r) return r;
    if (auto r = add_checked(u, rep.appendLength, "payload size"); !r) return r;
    if (auto r = add_checked(o, rep.appendLength, "output size"); !r) return r;
  }
  auto more_blob = probe_trailing_byte(blob);
  if (!more_blob) return err(more_blob.error());
  if (more_blob.value()) return err(SparseError::trailing_data());
  if (o != rep.target.size) return err(SparseError::size_mismatch("target", rep.target.size, o));
  if (u != rep.payloadSize) return err(SparseError::size_mismatch("payload", rep.payloadSize, u));
  auto base_matches = pass.matches(0, rep.base.sha256);
  if (!base_matches) return err(base_matches.error());
  if (!base_matches.value()) return err(SparseError::identity_mismatch("base"));
  auto payload_matches = pass.matches(1, rep.payloadSha256);
  if (!payload_matches) return err(payload_matches.error());
  if (!payload_matches.value()) return err(SparseError::identity_mismatch("payload"));
  return ok_unit;
}

}  // namespace

Status<SparseError> reconstruct_sparse_stage(const SparseRepresentation& rep, int base, int stage,
                                             const ProgressSink& progress) {
  std::uint64_t total = rep.base.size;
  if (auto r = add_checked(total, rep.payloadSize, "reconstruction progress"); !r) return r;
  {
    Pass pass(total, progress, stage);
    if (auto s = pass.started(); !s) return s;
    auto built = rebuild(rep, base, pass);
    // Every chunk handed over was meant to be written before anything later could fail.
    if (auto w = pass.written(); !w) return w;
    if (!built) return built;
  }
  if (auto s = platform::sync_file(stage); !s) return err(SparseError::io(s.error()));
  if (progress.cancel_requested()) return err(SparseError::cancelled());
  return verify_and_bind_stage(stage, rep.target, "command-owned stage",
                               "game-pak-stage-verifying", progress);
}

Status<SparseError> verify_and_bind_stage(int fd, const files::FileIdentity& expected,
                                          const std::string& part, std::string_view phase,
                                          const ProgressSink& progress) {
  rehash_test_hooks::before_rehash(part);
  auto st = platform::status_of(fd);
  if (!st) return err(SparseError::io(st.error()));
  if (!st->is_regular() || st->size != expected.size) {
    return err(SparseError::size_mismatch(part, expected.size, st->size));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(SparseError::io(platform::OsError::last()));
  HashPipeline pipe(kSparseChunk);
  if (auto s = pipe.started(); !s) return err(SparseError::io(s.error()));
  std::uint64_t done = 0;
  for (std::uint64_t left = expected.size; left > 0;) {
    const std::size_t n = left < kSparseChunk ? static_cast<std::size_t>(left) : kSparseChunk;
    if (auto r = read_exact_field(fd, pipe.buffer(), n, part); !r) return r;
    pipe.hash(n);
    if (auto r = add_checked(done, n, "verification progress"); !r) return r;
    report(progress, phase, kTarget, done, expected.size);
    left -= n;
  }
  auto trailing = probe_trailing_byte(fd);
  if (!trailing) return err(trailing.error());
  if (trailing.value()) return err(SparseError::trailing_data());
  auto matches = pipe.finish_matches(expected.sha256);
  if (!matches) return err(SparseError::io(matches.error()));
  if (!matches.value()) return err(SparseError::identity_mismatch(part));
  return ok_unit;
}

}  // namespace qelvo::install
