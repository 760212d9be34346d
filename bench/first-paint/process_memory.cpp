/*
 * Measures the memory of a process and its descendants from /proc. A map of parents is read first,
 * the tree is grown from it, and then one smaps_rollup per member is added up. These reads happen
 * one after another, so processes that end in between are skipped. The settling loop repeats the
 * whole measurement until two neighbouring samples agree.
 */
#include "process_memory.hpp"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qelvo::bench {
namespace {

// Parent of every process visible in /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are not wholly a positive number, such as "self" or "meminfo", are not processes.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses; read after the last ')'.
    const auto close = text.rfind(')');
    // A process that ended since readdir leaves the text empty, so there is no ')' to find.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(dir);
  return out;
}

// Rss and Pss of one process in KiB; false when it is gone.
bool rollup(pid_t pid, double& rss_kib, double& pss_kib) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return false;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    double value = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &value) == 1) {
      rss_kib = value;
      any = true;
    } else if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) {
      pss_kib = value;
    }
  }
  return any;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> out{root};
  // The list grows while it is walked, so it is indexed: push_back may invalidate iterators. With
  // 11 under 10 and 12 under 11, root 10 gives 10, 11, 12.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory m;
  for (pid_t pid : process_tree(root)) {
    double rss = 0, pss = 0;
    if (!rollup(pid, rss, pss)) continue;
    ++m.processes;
    m.rss_mib += rss / 1024;
    m.pss_mib += pss / 1024;
  }
  return m;
}

TreeMemory settled_tree_memory(pid_t root, double min_wait_s, double max_wait_s) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(min_wait_s));
  TreeMemory last = tree_memory(root);
  while (steady_clock::now() - start < duration<double>(max_wait_s)) {
    std::this_thread::sleep_for(milliseconds(250));
    const TreeMemory now = tree_memory(root);
    // After 200 MiB, a sample of 201.5 is steady (1.5 <= 2.0). Two samples of zero also count as
    // steady, so a tree that is gone ends the wait early.
    const bool steady = std::fabs(now.pss_mib - last.pss_mib) <= 0.01 * last.pss_mib;
    last = now;
    if (steady) break;
  }
  return last;
}

}  // namespace qelvo::bench
