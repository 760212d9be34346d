// The stacks of a running process's threads, for a failure message that has to say what a process
// was doing when it did not arrive somewhere in time.
#pragma once

#include <chrono>
#include <string>

namespace qelvo::testing {

// The backtrace of every thread of process `pid` (same user), from the debugger attached for a
// moment: the process is stopped while the stacks are read and runs on afterwards. Without an
// answer within `limit`, or when the debugger cannot attach, a line saying so with what the
// debugger wrote. Reads no debug information from the network.
std::string thread_stacks(int pid, std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace qelvo::testing
