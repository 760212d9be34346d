// What the hashing benchmarks share: a large file of pseudo-random bytes, and `openssl dgst
// -sha256` timed on a file as the peer to compare with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/spawn.hpp"

namespace qelvo::bench {

inline constexpr std::uint64_t kMiB = 1 << 20;

// Writes `mib` MiB of xorshift bytes (the same bytes for the same size) to a new or truncated
// file. False when the file cannot be written.
inline bool write_pseudo_random_file(const std::string& path, std::uint64_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> block(kMiB);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

struct OpensslRun {
  double seconds = 0;
  std::string hex;  // the digest it printed
};

// Runs `openssl dgst -sha256 -r <path>` and times it from start to exit; none when it cannot be
// started or fails.
inline std::optional<OpensslRun> time_openssl_sha256(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exec openssl dgst -sha256 -r \"$1\" >&3", "sh", path};
  options.inherit = {fds[1]};
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::spawn_process(options);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  auto status = platform::reap_child(*child);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status || status->exit_code != 0 || out.size() < 64) return std::nullopt;
  return OpensslRun{seconds, out.substr(0, 64)};
}

}  // namespace qelvo::bench
