// The resident set (VmRSS) of a process, for the benchmarks that follow memory over many rounds.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qelvo::bench {

// VmRSS of process `pid` (this process when 0) in KiB, or -1 when it cannot be read.
inline long resident_kib(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace qelvo::bench
