// The list of running processes, from /proc.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

struct ProcessEntry {
  int pid = 0;
  std::string comm;      // /proc/PID/comm without its line feed (at most 15 bytes)
  std::string exe_name;  // basename of the /proc/PID/exe link; empty when it cannot be read
};

// Every process visible in /proc. Processes that end while the list is made are skipped. Fails only
// when /proc itself cannot be listed.
Result<std::vector<ProcessEntry>, OsError> list_processes();

// Whether a process with id `pid` exists (this process, and one that has ended but was not yet
// reaped, included). An id outside 1..INT_MAX names no process. A process that exists but may not
// be signalled by this one still counts.
bool process_exists(long long pid);

}  // namespace qelvo::platform
