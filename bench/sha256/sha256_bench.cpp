// Hashes a large file through the safe-file layer (safe open, then the streaming hash with its
// 1 MiB buffer) and runs `openssl dgst -sha256` on the same file in the same run. Prints both
// throughputs and this process's peak resident memory after each of two file sizes: the peak must
// not grow with the file.
//
// Usage: sha256_bench [folder] [small MiB] [large MiB]   (default: $TMPDIR or /tmp, 256, 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/bench_files.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qelvo::bench::kMiB;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
  return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const std::uint64_t sizes[2] = {argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256,
                                  argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024};
  constexpr int kRounds = 3;
  std::printf("%-10s %-14s %-14s %-8s %s\n", "size", "layer MB/s", "openssl MB/s", "ratio",
              "peak RSS after (KiB)");
  int status = 0;
  for (std::uint64_t mib : sizes) {
    const std::string path = folder + "/qelvo-sha256-bench-" + std::to_string(::getpid()) + ".bin";
    if (!qelvo::bench::write_pseudo_random_file(path, mib)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::string layer_hex, openssl_hex;
    hash_with_layer(path, layer_hex);  // warm the page cache
    double best_layer = 1e9, best_openssl = 1e9;
    for (int r = 0; r < kRounds; ++r) {
      best_layer = std::min(best_layer, hash_with_layer(path, layer_hex));
      best_openssl = std::min(best_openssl, hash_with_openssl(path, openssl_hex));
    }
    ::unlink(path.c_str());
    if (layer_hex != openssl_hex) {
      std::fprintf(stderr, "digests differ: %s vs %s\n", layer_hex.c_str(), openssl_hex.c_str());
      status = 1;
    }
    const double bytes = static_cast<double>(mib * kMiB);
    const double layer = bytes / best_layer / 1e6;
    const double openssl = bytes / best_openssl / 1e6;
    std::printf("%-10s %-14.0f %-14.0f %-8.3f %ld\n", (std::to_string(mib) + " MiB").c_str(), layer,
                openssl, layer / openssl, peak_rss_kib());
  }
  return status;
}
