// What every side-by-side benchmark shares: the median and spread of repeated rounds, the machine's
// load average to print beside each figure, shell peers timed from start to exit, the flush and
// the page-cache drop of a fixture, and the single-thread SHA-256 limit `openssl speed` reports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::bench {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// Median (the mean of the middle two for an even count), smallest and largest of `values`.
inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// "1.23 (1.10-1.40)" with `digits` decimals.
inline std::string describe(const Spread& s, int digits = 2) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", digits, s.median, digits, s.low, digits,
                s.high);
  return text;
}

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
  double loads[1] = {-1};
  if (::getloadavg(loads, 1) != 1) return -1;
  return loads[0];
}

// Runs `command` through the shell; seconds from start to exit. Exits the benchmark on failure.
inline double run_timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the file's dirty pages to disk and, with `drop`, removes its pages from the page cache so
// that the next read comes from the disk. False when the file cannot be opened.
inline bool flush_file(const std::string& path, bool drop = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  if (drop) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return true;
}

// Bytes per second of `openssl speed -evp sha256 -bytes 131072` (one thread); none when it fails.
inline std::optional<double> openssl_speed_sha256(int seconds = 2) {
  const std::string command = "openssl speed -evp sha256 -bytes 131072 -seconds " +
                              std::to_string(seconds) + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::optional<double> rate;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    double thousands = 0;
    if (std::sscanf(line, "sha256 %lfk", &thousands) == 1) rate = thousands * 1000;
  }
  if (::pclose(out) != 0) return std::nullopt;
  return rate;
}

}  // namespace qelvo::bench
