// SHA-256 of a large file, side by side with the tools in the same run, alternating ours and the
// peer over several rounds (median and spread of each ratio):
//  - the safe-file layer (safe open, then the streaming hash with its 1 MiB buffer) against
//    `openssl dgst -sha256`, with this process's peak resident memory after each of two file sizes
//    (the peak must not grow with the file);
//  - one required verification pass of the install code (128 KiB reads, SHA-256 on the pipeline
//    thread) against the single-thread limit `openssl speed -evp sha256 -bytes 131072` and against
//    `openssl dgst -sha256`, from the page cache and as a first read from the disk (the file's pages
//    dropped before each side's round).
//
// Usage: sha256_bench [folder] [small MiB] [large MiB] [rounds]
//        (default: $TMPDIR or /tmp, 256, 1024, 5)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/bench_files.hpp"
#include "../support/bench_stats.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "platform/os/fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qelvo::bench::kMiB;
using qelvo::bench::Spread;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for one hash through the safe-file layer; the digest goes to `hex`.
double hash_with_layer(const std::string& path, std::string& hex) {
  const auto start = Clock::now();
  auto file = qelvo::files::open_regular_file(path);
  if (!file) {
    std::fprintf(stderr, "open failed: %s\n", file.error().text().c_str());
    std::exit(1);
  }
  ::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto id = qelvo::files::identity_of_open_file(*file, path);
  if (!id) {
    std::fprintf(stderr, "hash failed: %s\n", id.error().text().c_str());
    std::exit(1);
  }
  hex = id->sha256;
  return seconds_since(start);
}

// Seconds for one verification pass of the install code over `path` against `expected`.
double verification_pass(const std::string& path, const qelvo::files::FileIdentity& expected) {
  const auto start = Clock::now();
  qelvo::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto r = qelvo::install::verify_pristine_output(
      fd.get(), expected, qelvo::install::RepairSourcePhase::VerifyingPristineBase, {});
  if (!r) {
    std::fprintf(stderr, "verification failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// Seconds for `openssl dgst -sha256 <path>`; its digest goes to `hex`.
double hash_with_openssl(const std::string& path, std::string& hex) {
  auto run = qelvo::bench::time_openssl_sha256(path);
  if (!run) {
    std::fprintf(stderr, "openssl dgst failed\n");
    std::exit(1);
  }
  hex = run->hex;
  return run->seconds;
}

void drop(const std::string& path) { qelvo::bench::flush_file(path, true); }

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const std::uint64_t sizes[2] = {argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256,
                                  argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024};
  const int rounds = argc > 4 ? std::max(3, std::atoi(argv[4])) : 5;
  std::printf("rounds %d, load average %.1f at the start\n", rounds, qelvo::bench::load_average());
  std::printf("%-10s %-22s %-22s %-20s %s\n", "size", "layer MB/s", "openssl dgst MB/s",
              "ratio", "peak RSS after (KiB)");
  int status = 0;
  const std::string path = folder + "/qelvo-sha256-bench-" + std::to_string(::getpid()) + ".bin";
  qelvo::files::FileIdentity largest;
  for (std::uint64_t mib : sizes) {
    if (!qelvo::bench::write_pseudo_random_file(path, mib)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    qelvo::bench::flush_file(path);
    std::string layer_hex, openssl_hex;
    hash_with_layer(path, layer_hex);  // warm the page cache
    const double bytes = static_cast<double>(mib * kMiB);
    std::vector<double> layer, openssl, ratio;
    for (int r = 0; r < rounds; ++r) {
      layer.push_back(bytes / hash_with_layer(path, layer_hex) / 1e6);
      openssl.push_back(bytes / hash_with_openssl(path, openssl_hex) / 1e6);
      ratio.push_back(layer.back() / openssl.back());
    }
    if (layer_hex != openssl_hex) {
      std::fprintf(stderr, "digests differ: %s vs %s\n", layer_hex.c_str(), openssl_hex.c_str());
      status = 1;
    }
    std::printf("%-10s %-22s %-22s %-20s %ld\n", (std::to_string(mib) + " MiB").c_str(),
                qelvo::bench::describe(qelvo::bench::spread_of(layer), 0).c_str(),
                qelvo::bench::describe(qelvo::bench::spread_of(openssl), 0).c_str(),
                qelvo::bench::describe(qelvo::bench::spread_of(ratio)).c_str(), peak_rss_kib());
    largest = {mib * kMiB, layer_hex};
  }

  // One verification pass of the largest file: warm, against openssl speed and openssl dgst.
  const double bytes = static_cast<double>(largest.size);
  std::vector<double> pass, limit, vs_limit, dgst, vs_dgst;
  std::string hex;
  verification_pass(path, largest);
  for (int r = 0; r < rounds; ++r) {
    pass.push_back(bytes / verification_pass(path, largest) / 1e6);
    auto speed = qelvo::bench::openssl_speed_sha256();
    if (!speed) {
      std::fprintf(stderr, "openssl speed failed\n");
      return 1;
    }
    limit.push_back(*speed / 1e6);
    vs_limit.push_back(pass.back() / limit.back());
    dgst.push_back(bytes / hash_with_openssl(path, hex) / 1e6);
    vs_dgst.push_back(pass.back() / dgst.back());
  }
  std::printf("verification pass, %llu MiB from the page cache (load %.1f):\n",
              static_cast<unsigned long long>(largest.size / kMiB), qelvo::bench::load_average());
  std::printf("  ours %s MB/s; openssl speed %s MB/s: ratio %s (goal >= 0.95)\n",
              qelvo::bench::describe(qelvo::bench::spread_of(pass), 0).c_str(),
              qelvo::bench::describe(qelvo::bench::spread_of(limit), 0).c_str(),
              qelvo::bench::describe(qelvo::bench::spread_of(vs_limit)).c_str());
  std::printf("  openssl dgst %s MB/s: ratio %s\n",
              qelvo::bench::describe(qelvo::bench::spread_of(dgst), 0).c_str(),
              qelvo::bench::describe(qelvo::bench::spread_of(vs_dgst)).c_str());

  // The same pass as a first read: the file's pages dropped before each side's round.
  std::vector<double> cold, cold_dgst, cold_ratio;
  for (int r = 0; r < rounds; ++r) {
    drop(path);
    cold.push_back(bytes / verification_pass(path, largest) / 1e6);
    drop(path);
    cold_dgst.push_back(bytes / hash_with_openssl(path, hex) / 1e6);
    cold_ratio.push_back(cold.back() / cold_dgst.back());
  }
  std::printf("verification pass, first read from the disk (load %.1f):\n",
              qelvo::bench::load_average());
  std::printf("  ours %s MB/s; openssl dgst %s MB/s: ratio %s\n",
              qelvo::bench::describe(qelvo::bench::spread_of(cold), 0).c_str(),
              qelvo::bench::describe(qelvo::bench::spread_of(cold_dgst), 0).c_str(),
              qelvo::bench::describe(qelvo::bench::spread_of(cold_ratio)).c_str());
  ::unlink(path.c_str());
  return status;
}
