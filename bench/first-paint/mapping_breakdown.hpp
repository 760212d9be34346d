// Where a process's memory lies: its smaps summed per mapping (a file by its name, or one of the
// kernel's names such as [heap] and [stack], anonymous mappings as [anon]), for comparing the
// processes of two programs mapping by mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qelvo::bench {

struct MappingSize {
  double rss_kib = 0;
  double pss_kib = 0;
};

struct ProcessBreakdown {
  std::string name;  // /proc/<pid>/comm
  int threads = 0;
  MappingSize total;
  std::map<std::string, MappingSize> mappings;
};

// The breakdown of `root` and of every process below it, parents first; processes that end while
// being read are left out.
std::vector<ProcessBreakdown> tree_breakdown(pid_t root);

// Prints the two processes side by side, the `rows` mappings whose PSS differs most first, then
// the rest summed.
void print_breakdown_difference(const char* title, const ProcessBreakdown& a, const char* a_label,
                                const ProcessBreakdown& b, const char* b_label, std::size_t rows);

}  // namespace qelvo::bench
