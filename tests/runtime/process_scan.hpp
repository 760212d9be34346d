// What the process tests see of other processes through /proc (processes they did not start
// themselves, such as launchers an updater started, or games a driver started), and the bounded
// wait they poll them with.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qelvo::testing {

// True once process `pid` has ended: /proc has no entry for it, or it is a zombie not yet reaped.
bool process_ended(int pid);

// The ids of the processes whose executable lies directly in `folder` (not in a sub-folder),
// comparing the /proc/PID/exe link with `folder` as given. Processes whose link cannot be read are
// left out.
std::vector<int> processes_in(const std::filesystem::path& folder);

// The ids of the live processes named `comm` (their /proc/PID/comm, at most 15 bytes) that descend
// from process `ancestor` (a child, a grandchild, ...).
std::vector<int> descendants_named(int ancestor, const std::string& comm);

// Ends (SIGKILL) every process whose executable lies anywhere below `folder` (links in `folder`
// resolved), scanning again until none is left (at most 50 scans, 100 ms apart); answers how many
// it ended. For games a driver started, whose reaping is the driver's.
int end_processes_below(const std::string& folder);

// Calls `done` every 50 ms until it answers true (then true) or `limit` has passed (then false).
// `done` is called at least once, and once more after the last pause before the answer false.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qelvo::testing
