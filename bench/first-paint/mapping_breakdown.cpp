/*
 * Measures where the memory of a process tree lies and sets two processes side by side. The
 * kernel's smaps text is read line by line: a header line selects the current mapping, and the Rss
 * and Pss lines after it are added to that mapping and to the process total. The printer joins two
 * such results by mapping name, and names without folders or deletion marks let the same library
 * match in both.
 */
#include "mapping_breakdown.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "process_memory.hpp"

namespace qelvo::bench {
namespace {

// The name of a mapping from its smaps header line "start-end perms offset dev inode [path]".
std::string mapping_name(const std::string& header) {
  std::istringstream fields(header);
  std::string range, perms, offset, device, inode, path;
  fields >> range >> perms >> offset >> device >> inode;
  // Takes the rest of the line, so a path with spaces stays whole; without a path the read fails
  // and `path` stays empty.
  std::getline(fields >> std::ws, path);
  if (path.empty()) return "[anon]";
  if (path.front() == '[') return path;
  // "/usr/lib/libfoo.so (deleted)" ends as "libfoo.so"; files of the same name in different
  // folders share one entry.
  if (const auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  if (const auto deleted = path.find(" (deleted)"); deleted != std::string::npos)
    path.erase(deleted);
  return path;
}

// A header begins with a hexadecimal range such as 7f10-7f20, while a line such as "Rss: 12 kB"
// has no dash. The test for dash > 0 matters because all_of accepts an empty range.
bool is_header(const std::string& line) {
  const auto dash = line.find('-');
  return dash != std::string::npos && dash > 0 &&
         std::all_of(line.begin(), line.begin() + static_cast<long>(dash),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool read_process(pid_t pid, ProcessBreakdown& out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream smaps(dir + "/smaps");
  if (!smaps) return false;
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    if (is_header(line)) {
      current = mapping_name(line);
      continue;
    }
    double value = 0;
    // The colon in the format keeps longer field names such as Pss_Dirty from counting as Pss. A
    // library usually has several headers, one per segment, hence the adding.
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &value) == 1) {
      out.mappings[current].rss_kib += value;
      out.total.rss_kib += value;
    } else if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) {
      out.mappings[current].pss_kib += value;
      out.total.pss_kib += value;
    }
  }
  std::ifstream(dir + "/comm") >> out.name;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (std::sscanf(line.c_str(), "Threads: %d", &out.threads) == 1) break;
  }
  // An smaps that opens but yields no sizes makes the process count as unread.
  return !out.mappings.empty();
}

}  // namespace

std::vector<ProcessBreakdown> tree_breakdown(pid_t root) {
  std::vector<ProcessBreakdown> out;
  for (pid_t pid : process_tree(root)) {
    ProcessBreakdown process;
    if (read_process(pid, process)) out.push_back(std::move(process));
  }
  return out;
}

void print_breakdown_difference(const char* title, const ProcessBreakdown& a, const char* a_label,
                                const ProcessBreakdown& b, const char* b_label, std::size_t rows) {
  std::printf("%s: %s (%d threads) against %s (%d threads), KiB\n", title, a.name.c_str(),
              a.threads, b.name.c_str(), b.threads);
  std::printf("  %-44s %10s %10s %10s %10s %10s\n", "mapping", a_label, b_label, "PSS diff",
              "RSS a", "RSS b");
  std::set<std::string> names;
  for (const auto& [name, size] : a.mappings) names.insert(name);
  for (const auto& [name, size] : b.mappings) names.insert(name);
  // Holds the signed PSS difference, a mapping missing on one side counting as 0. Sorting goes by
  // magnitude: 500 against 900 KiB gives -400 and comes before +300.
  std::vector<std::pair<double, std::string>> order;
  for (const auto& name : names) {
    const auto in_a = a.mappings.find(name), in_b = b.mappings.find(name);
    const double pa = in_a == a.mappings.end() ? 0 : in_a->second.pss_kib;
    const double pb = in_b == b.mappings.end() ? 0 : in_b->second.pss_kib;
    order.emplace_back(pa - pb, name);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& x, const auto& y) { return std::fabs(x.first) > std::fabs(y.first); });
  MappingSize rest_a, rest_b;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i].second;
    const auto in_a = a.mappings.find(name), in_b = b.mappings.find(name);
    const MappingSize sa = in_a == a.mappings.end() ? MappingSize{} : in_a->second;
    const MappingSize sb = in_b == b.mappings.end() ? MappingSize{} : in_b->second;
    if (i >= rows) {
      rest_a.pss_kib += sa.pss_kib;
      rest_a.rss_kib += sa.rss_kib;
      rest_b.pss_kib += sb.pss_kib;
      rest_b.rss_kib += sb.rss_kib;
      continue;
    }
    std::printf("  %-44.44s %10.0f %10.0f %+10.0f %10.0f %10.0f\n", name.c_str(), sa.pss_kib,
                sb.pss_kib, sa.pss_kib - sb.pss_kib, sa.rss_kib, sb.rss_kib);
  }
  if (order.size() > rows)
    std::printf("  %-44s %10.0f %10.0f %+10.0f %10.0f %10.0f\n", "(the rest)", rest_a.pss_kib,
                rest_b.pss_kib, rest_a.pss_kib - rest_b.pss_kib, rest_a.rss_kib, rest_b.rss_kib);
  std::printf("  %-44s %10.0f %10.0f %+10.0f %10.0f %10.0f\n", "total", a.total.pss_kib,
              b.total.pss_kib, a.total.pss_kib - b.total.pss_kib, a.total.rss_kib, b.total.rss_kib);
}

}  // namespace qelvo::bench
