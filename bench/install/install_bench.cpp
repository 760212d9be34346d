// Times the reconstruction of game_pak (read, verify and publish), the repair-source compression
// and the restoration from it, each next to its peer tools measured in the same run on the same
// files, and prints the ratios and the peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fd.hpp"

namespace {

using namespace qelvo;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double run_timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Writes `size` pseudo-random bytes to `path` and gives their identity.
files::FileIdentity write_random(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<std::uint64_t> block(1 << 17);
  std::mt19937_64 gen(seed);
  sha256::Hasher h;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    const std::size_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    h.update(block.data(), n);
    if (!platform::write_all(fd.get(), block.data(), n)) die("write failed");
    done += n;
  }
  return {size, sha256::to_hex(h.finish())};
}

std::string hex_of_file(const std::string& path) {
  auto opened = files::open_regular_file(path);
  if (!opened) die(opened.error().text());
  auto id = files::identity_of_open_file(opened.value(), path);
  if (!id) die(id.error().text());
  return id->sha256;
}

// The re-check the binding step asks for: the path still names a file with the same stamp.
class StampChecks : public install::TargetChecks {
 public:
  Result<std::optional<install::VerifiedTargetFile>, install::ClientUpdateError> verify_target_file(
      install::TargetId, const std::string&, const files::FileIdentity&, const install::ProgressSink&) override {
    return std::optional<install::VerifiedTargetFile>{};
  }
  Result<install::VerifiedTargetFile, install::ClientUpdateError> verify_target_at_path(
      const std::string&, install::PreparedTarget, const install::ProgressSink&) override {
    return err(install::ClientUpdateError::size_overflow());
  }
  Status<install::ClientUpdateError> reopen_unchanged_file(const install::VerifiedTargetFile& f) override {
    auto opened = files::open_regular_file(f.path);
    if (!opened) return err(install::ClientUpdateError::storage(opened.error()));
    auto stamp = files::file_change_stamp_of(opened->fd.get());
    if (!stamp || !(stamp.value() == f.stamp)) {
      return err(install::ClientUpdateError::prepared_target_changed(f.target));
    }
    return ok_unit;
  }
  Result<sha256::StreamDigest, install::ClientUpdateError> hash_target_with_progress(
      int, install::TargetId, std::uint64_t, bool, const install::ProgressSink&) override {
    return err(install::ClientUpdateError::size_overflow());
  }
  std::optional<std::string> check_client_database(const std::string&) override { return {}; }
  install::ReceiptOutcome record_verification_receipt(const std::string&, const content_v2::VerifiedRelease&,
                                                      const std::string&, const files::FileIdentity&,
                                                      const files::FileChangeStamp&) override {
    return {};
  }
};

}  // namespace

int main() {
  const char* mib_env = std::getenv("QELVO_BENCH_MIB");
  const std::uint64_t size = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 2048) << 20;
  char pattern[] = "/var/tmp/qelvo-install-bench-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp failed");
  const std::string dir = pattern;
  const auto at = [&](const char* name) { return dir + "/" + name; };
  std::printf("size %llu MiB, folder %s\n", static_cast<unsigned long long>(size >> 20), dir.c_str());

  // The pristine base and a sparse-v1 blob: 64 overwrites of 256 KiB spread over it, 16 MiB appended.
  const files::FileIdentity base = write_random(at("base"), size, 1);
  std::vector<install::SparseOverwrite> overwrites;
  const std::uint64_t stride = size / 64;
  for (std::uint64_t i = 0; i < 64; ++i) overwrites.push_back({i * stride + 4096, 262144});
  const std::uint64_t append = 16 << 20;
  const std::uint64_t payload_size = 64 * 262144 + append;
  const files::FileIdentity payload = write_random(at("payload"), payload_size, 2);
  sha256::Hasher target_hash;
  {
    // The target's digest, streamed from the base and the payload.
    platform::UniqueFd b(::open(at("base").c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd p(::open(at("payload").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    std::uint64_t pos = 0;
    const auto copy = [&](int fd, std::uint64_t n, bool keep) {
      while (n > 0) {
        const std::size_t c = std::min<std::uint64_t>(n, buf.size());
        if (platform::read_full(fd, buf.data(), c).value() != c) die("short read");
        if (keep) target_hash.update(buf.data(), c);
        n -= c;
      }
    };
    for (const auto& o : overwrites) {
      copy(b.get(), o.offset - pos, true);
      copy(b.get(), o.length, false);
      copy(p.get(), o.length, true);
      pos = o.offset + o.length;
    }
    copy(b.get(), size - pos, true);
    copy(p.get(), append, true);
  }
  install::SparseHeader header;
  header.schemaVersion = 1;
  header.format = "qelvo-sparse-v1";
  header.base = base;
  header.target = {size + append, sha256::to_hex(target_hash.finish())};
  header.payloadSize = payload_size;
  header.payloadSha256 = payload.sha256;
  header.overwrites = overwrites;
  header.appendLength = append;
  {
    const std::string h = install::serialize_sparse_header(header);
    std::string prefix(install::kSparseMagic);
    for (int i = 0; i < 8; ++i) prefix.push_back(static_cast<char>(static_cast<std::uint64_t>(h.size()) >> (8 * i)));
    prefix += h;
    platform::UniqueFd out(::open(at("blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!platform::write_all(out.get(), prefix.data(), prefix.size())) die("write failed");
    platform::UniqueFd p(::open(at("payload").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = platform::read_some(p.get(), buf.data(), buf.size());
      if (!n || n.value() == 0) break;
      if (!platform::write_all(out.get(), buf.data(), n.value())) die("write failed");
    }
  }
  const files::FileIdentity blob{static_cast<std::uint64_t>(std::filesystem::file_size(at("blob"))),
                                 hex_of_file(at("blob"))};
  std::printf("fixtures ready, peak RSS %ld MiB\n", peak_rss_mib());

  // 1. Reconstruction + verification against cp then openssl dgst.
  const double peer1 = run_timed("cp " + at("base") + " " + at("peer-copy") + " && openssl dgst -sha256 " +
                                 at("peer-copy") + " >/dev/null");
  std::filesystem::remove(at("peer-copy"));
  const auto start1 = Clock::now();
  auto rep = install::read_sparse_representation(base, header.target, blob, install::VerifiedBlob{at("blob"), blob});
  if (!rep) die(rep.error().text());
  auto base_file = files::open_regular_file(at("base"));
  StampChecks checks;
  std::vector<std::pair<std::string, double>> phases{{"blob read", 0}};
  install::ProgressSink phase_marks = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (phases.back().first != op) phases.emplace_back(std::string(op), seconds_since(start1));
  };
  phases[0].second = seconds_since(start1);
  auto built = install::apply_sparse_game_pak(std::move(rep.value()), std::move(base_file->fd), at("game_pak"),
                                              header.target, checks, phase_marks);
  if (!built) die(built.error().text());
  const double ours1 = seconds_since(start1);
  std::printf("reconstruction+verify: %.2f s, cp+openssl dgst: %.2f s, ratio %.2fx (goal <= 1.0x), peak RSS %ld MiB\n",
              ours1, peer1, ours1 / peer1, peak_rss_mib());
  for (const auto& [name, at_s] : phases) std::printf("  %-26s from %.2f s\n", name.c_str(), at_s);
  built = err(install::TargetPreparationError::cancelled());
  std::filesystem::remove(at("game_pak"));

  // 2. Repair-source compression against zstd -1 -T0 --zstd=wlog=19. Ours ends with its stage flushed
  // to disk, so the peer that produces the same durable result flushes its output too (sync FILE);
  // the figure without that flush is printed beside it. The peer's output is removed before ours runs,
  // so that its unwritten pages do not share the disk with ours.
  const std::string peer_zstd = "zstd -q -f -1 -T0 --zstd=wlog=19 " + at("base") + " -o " + at("peer.zst");
  const double peer2_unflushed = run_timed(peer_zstd);
  std::filesystem::remove(at("peer.zst"));
  const double peer2 = run_timed(peer_zstd + " && sync " + at("peer.zst"));
  std::filesystem::remove(at("peer.zst"));
  Clock::time_point encoded{};
  install::ProgressSink mark = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (op == "repair-source-verifying" && encoded == Clock::time_point{}) encoded = Clock::now();
  };
  platform::UniqueFd src(::open(at("base").c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd stage(::open(at("ours.zst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const auto start2 = Clock::now();
  auto compressed = install::compress_repair_source(src.get(), stage.get(), base, mark,
                                                    install::repair_compression_workers());
  if (!compressed) die(compressed.error().text());
  const double ours2_total = seconds_since(start2);
  const double ours2 = std::chrono::duration<double>(encoded - start2).count();
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("repair-source compression: %.0f MiB/s (%.2f s; with its verifying decode %.2f s), zstd -1 -T0 + sync: "
              "%.0f MiB/s (%.2f s), throughput ratio %.2fx (goal >= 1.0x; with decode %.2fx); zstd -1 -T0 unflushed: "
              "%.0f MiB/s (%.2f s), ratio %.2fx; peak RSS %ld MiB\n",
              mib / ours2, ours2, ours2_total, mib / peer2, peer2, peer2 / ours2, peer2 / ours2_total,
              mib / peer2_unflushed, peer2_unflushed, peer2_unflushed / ours2, peak_rss_mib());

  // 3. Restoration + verification against zstd -d, sync and openssl dgst of the restored file: ours
  // writes the restored base to disk, flushes it and hashes it again, so the peer does the same; the
  // figure of zstd -d | openssl dgst, which writes nothing, is printed beside it.
  const double peer3_unwritten = run_timed("zstd -q -d -c " + at("ours.zst") + " | openssl dgst -sha256 >/dev/null");
  const double peer3 = run_timed("zstd -q -f -d " + at("ours.zst") + " -o " + at("peer-restored") + " && sync " +
                                 at("peer-restored") + " && openssl dgst -sha256 " + at("peer-restored") + " >/dev/null");
  std::filesystem::remove(at("peer-restored"));
  const files::FileIdentity source{static_cast<std::uint64_t>(std::filesystem::file_size(at("ours.zst"))),
                                   hex_of_file(at("ours.zst"))};
  platform::UniqueFd repair(::open(at("ours.zst").c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd restored(::open(at("restored").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const auto start3 = Clock::now();
  if (auto r = install::decompress_repair_source(repair.get(), base, source, restored.get(), {}); !r) {
    die(r.error().text());
  }
  const double ours3 = seconds_since(start3);
  std::printf("restore+verify: %.2f s, zstd -d + sync + openssl dgst: %.2f s, ratio %.2fx (goal <= 1.0x); "
              "zstd -d | openssl dgst (nothing written): %.2f s, ratio %.2fx; peak RSS %ld MiB\n",
              ours3, peer3, ours3 / peer3, peer3_unwritten, ours3 / peer3_unwritten, peak_rss_mib());
  std::filesystem::remove_all(dir);
  return 0;
}
