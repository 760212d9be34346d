#include "platform/os/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::platform {
namespace {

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
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

Result<std::vector<ProcessEntry>, OsError> list_processes() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return err(OsError::last());
  auto entries = list_directory(proc.get());
  if (!entries) return err(entries.error());
  std::vector<ProcessEntry> out;
  for (const DirEntry& dir_entry : *entries) {
    if (!all_digits(dir_entry.name.c_str())) continue;
    ProcessEntry entry;
    entry.pid = std::stoi(dir_entry.name);
    entry.comm = read_comm(proc.get(), dir_entry.name);
    entry.exe_name = read_exe_name(proc.get(), dir_entry.name);
    if (entry.comm.empty() && entry.exe_name.empty()) continue;  // ended meanwhile
    out.push_back(std::move(entry));
  }
  return out;
}

bool process_exists(long long pid) {
  // Signal 0 checks without sending; a pid of 0 or below would address process groups.
  if (pid < 1 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qelvo::platform
