// Test support for temporaries that interrupted writes leave behind: the id of a writer that has
// ended, and files planted with a chosen age (their modification time set that far back).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/tests/os_test_support.hpp"

namespace qelvo::testing {

// Old enough to count as left over, and clearly young, against the one-minute rule.
inline constexpr std::chrono::seconds kOldAge{3600};
inline constexpr std::chrono::seconds kYoungAge{0};
// A modification time about three centuries ahead: beyond the year 2262, the last second whose
// time since the epoch still fits a signed 64-bit count of nanoseconds.
inline constexpr std::chrono::seconds kFarFutureAge{-10'000'000'000};

// The id of a child process that has ended and been reaped: a writer that is gone.
inline std::string ended_writer_pid() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) ::_exit(0);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return std::to_string(child);
}

inline std::string own_pid() { return std::to_string(::getpid()); }

// Sets the modification time of `path` (a link itself, not its target) `age` before now; a
// negative age lies in the future, as far as the file system can stamp (kFarFutureAge included:
// the time is counted in seconds).
inline void set_age(const std::string& path, std::chrono::seconds age) {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const auto now_seconds = duration_cast<seconds>(now);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>((now_seconds - age).count());
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>(duration_cast<nanoseconds>(now - now_seconds).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec != times[1].tv_sec) {
    throw std::runtime_error("the file system did not keep the time set on " + path);
  }
}

// A regular file at `path` with `content`, last modified `age` ago.
inline void plant_file(const std::string& path, std::chrono::seconds age,
                       const std::string& content = "half written") {
  write_file(path, content);
  set_age(path, age);
}

}  // namespace qelvo::testing
