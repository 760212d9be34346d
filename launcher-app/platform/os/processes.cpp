/*
 * Answers questions about running processes from their entries under /proc. The functions that
 * list processes or read a command line open /proc once and hand that descriptor to helpers, which
 * read one file or link of a process relative to it; the two yes-or-no checks go by the id alone.
 * A process may end between any two steps, so the per-process helpers give an empty value for what
 * they cannot read, and one vanished process does not fail a whole list.
 */
#include "platform/os/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::platform {
namespace {

// An empty name is refused, so what passes has at least one digit for std::stoi; the cast is
// needed because isdigit is undefined for negative char values.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

std::string read_comm(int proc_dir, const std::string& pid) {
  std::string path = pid + "/comm";
  int fd = ::openat(proc_dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  UniqueFd f(fd);
  char buf[64];
  auto n = read_full(f.get(), buf, sizeof buf);
  if (!n) return {};
  std::string comm(buf, *n);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::string read_exe_name(int proc_dir, const std::string& pid) {
  std::string path = pid + "/exe";
  char buf[4096];
  ssize_t n = ::readlinkat(proc_dir, path.c_str(), buf, sizeof buf);
  // readlinkat does not report truncation, so a result that fills the whole buffer may be cut off
  // and counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// The NUL-separated contents of /proc/PID/<name>, at most `bound` bytes; empty when unreadable.
std::string read_nul_list(int proc_dir, const std::string& pid, const char* name,
                          std::size_t bound) {
  const std::string path = pid + "/" + name;
  UniqueFd fd(::openat(proc_dir, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  while (text.size() < bound) {
    auto n = read_full(fd.get(), buf, std::min(sizeof buf, bound - text.size()));
    if (!n) return {};
    text.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  return text;
}

// The process ids listed in /proc.
Result<std::vector<std::string>, OsError> process_ids(int proc_dir) {
  auto entries = list_directory(proc_dir);
  if (!entries) return err(entries.error());
  std::vector<std::string> out;
  for (const DirEntry& entry : *entries) {
    if (all_digits(entry.name.c_str())) out.push_back(entry.name);
  }
  return out;
}

}  // namespace

std::vector<std::string> read_command_line(int pid, std::size_t limit) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return {};
  const std::string text = read_nul_list(proc.get(), std::to_string(pid), "cmdline", 65536);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty() && out.size() < limit) {
    // The NUL after the last argument leaves nothing behind it, so "a\0\0b\0" gives "a", "" and
    // "b"; a last piece without a NUL, as where the bound cut it, is kept.
    const std::size_t end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

bool process_has_ended(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH;
  char buf[4096];
  auto got = read_full(fd.get(), buf, sizeof buf);
  // The process can end between the open and the read, which then fails with ESRCH.
  if (!got) return got.error().code == ESRCH;
  // "PID (COMM) STATE ...": the name may hold blanks and parentheses, so the state follows the
  // last ")".
  const std::string_view stat(buf, *got);
  const std::size_t close = stat.rfind(')');
  // In "42 (a) b) Z 1" the last ")" is at index 8 and the state at 10; a text too short for that
  // counts as not ended.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

Result<std::vector<int>, OsError> processes_with_environment_entry(std::string_view entry) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return err(OsError::last());
  auto ids = process_ids(proc.get());
  if (!ids) return err(ids.error());
  std::vector<int> out;
  for (const std::string& pid : *ids) {
    // An environment larger than this bound is not searched past it.
    const std::string env = read_nul_list(proc.get(), pid, "environ", 1 << 20);
    std::string_view rest = env;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      // The whole piece must match, so "A=1" does not find "A=10"; leaving the loop at the first
      // match keeps a pid from being listed twice when its environment repeats the entry.
      if (rest.substr(0, end) == entry) {
        out.push_back(std::stoi(pid));
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

Result<std::vector<ProcessEntry>, OsError> list_processes() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return err(OsError::last());
  auto ids = process_ids(proc.get());
  if (!ids) return err(ids.error());
  std::vector<ProcessEntry> out;
  for (const std::string& pid : *ids) {
    ProcessEntry entry;
    entry.pid = std::stoi(pid);
    entry.comm = read_comm(proc.get(), pid);
    entry.exe_name = read_exe_name(proc.get(), pid);
    // A kernel thread has a comm but no readable exe link, so an entry is dropped only when both
    // are empty.
    if (entry.comm.empty() && entry.exe_name.empty()) continue;  // ended meanwhile
    out.push_back(std::move(entry));
  }
  return out;
}

// The range is checked before the cast to pid_t, which could otherwise turn a large value into the
// id of another process.
bool process_exists(long long pid) {
  // Signal 0 checks without sending; a pid of 0 or below would address process groups.
  if (pid < 1 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qelvo::platform
