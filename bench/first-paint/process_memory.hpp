// The memory of a process and of every process below it (a web view's web and network processes),
// read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace qelvo::bench {

struct TreeMemory {
  std::size_t processes = 0;
  double rss_mib = 0;  // resident set, shared pages counted in every process
  double pss_mib = 0;  // proportional set: shared pages divided among their users
};

// `root` and every process below it, parents before children.
std::vector<pid_t> process_tree(pid_t root);

// Sums smaps_rollup over `root` and its descendants; zero processes when `root` is gone.
TreeMemory tree_memory(pid_t root);

// Waits for the tree's PSS to settle: samples every 250 ms from `min_wait` on and returns the
// first sample within 1% of the one before, or the last one after `max_wait`.
TreeMemory settled_tree_memory(pid_t root, double min_wait_s, double max_wait_s);

}  // namespace qelvo::bench
