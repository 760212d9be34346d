// The list of running processes, from /proc.
#pragma once

#include <string>
#include <string_view>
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

// The arguments of process `pid` (/proc/PID/cmdline split at its NULs), at most `limit` of them.
// Empty when the process has ended or its command line cannot be read.
std::vector<std::string> read_command_line(int pid, std::size_t limit);

// Whether process `pid` has ended: it waits to be collected (a zombie) or is being collected, as
// its /proc/PID/stat says, or it is gone (collected meanwhile). A process whose state cannot be
// read for another reason gives false.
bool process_has_ended(int pid);

// The processes visible in /proc whose environment holds exactly `entry` ("NAME=VALUE") as it was
// when they started. Processes whose environment cannot be read are skipped.
Result<std::vector<int>, OsError> processes_with_environment_entry(std::string_view entry);

// Whether a process with id `pid` exists (this process, and one that has ended but was not yet
// reaped, included). An id outside 1..INT_MAX names no process. A process that exists but may not
// be signalled by this one still counts.
bool process_exists(long long pid);

}  // namespace qelvo::platform
