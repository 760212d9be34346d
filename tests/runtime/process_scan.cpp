#include "process_scan.hpp"

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;

// The ids of the processes in /proc whose readable exe link `wanted` accepts.
std::vector<int> processes_where(const std::function<bool(const fs::path& exe)>& wanted) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && wanted(exe)) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string read_proc(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent of process `pid`, 0 when it cannot be read.
int parent_of(int pid) {
  const std::string stat = read_proc(pid, "stat");
  // After the command name in parentheses: the state, then the parent's id.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

std::vector<int> descendants_named(int ancestor, const std::string& comm) {
  std::vector<int> found;
  const std::vector<int> named = processes_where([](const fs::path&) { return true; });
  for (int pid : named) {
    std::string name = read_proc(pid, "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != comm || process_ended(pid)) continue;
    // Bounded walk up the tree: a process's ancestors are far fewer than this.
    int up = pid;
    for (int depth = 0; depth < 64 && up > 1; ++depth) {
      up = parent_of(up);
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

bool process_ended(int pid) {
  const std::string stat = read_proc(pid, "stat");
  // The state follows the command name, which is in parentheses and may itself hold any byte.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

std::vector<int> processes_in(const fs::path& folder) {
  return processes_where([&](const fs::path& exe) { return exe.parent_path() == folder; });
}

int end_processes_below(const std::string& folder) {
  std::error_code ec;
  const std::string prefix = fs::weakly_canonical(folder, ec).string() + "/";
  int ended = 0;
  for (int scan = 0; scan < 50; ++scan) {
    const std::vector<int> found =
        processes_where([&](const fs::path& exe) { return exe.string().rfind(prefix, 0) == 0; });
    if (found.empty()) break;
    for (int pid : found) {
      if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ended;
}

}  // namespace qelvo::testing
