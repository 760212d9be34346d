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

}  // namespace

bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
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
