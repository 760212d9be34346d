// For tests that need a file's mode to bind them where the suites run as root: the capabilities
// that pass over file modes, taken from one thread (capabilities belong to a thread).
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qelvo::testing {

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's effective set. False
// when the system refuses.
inline bool drop_file_mode_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` on a thread of its own that file modes bind, and waits for it. False, with `body`
// not run, when the capabilities could not be dropped.
inline bool run_bound_by_file_modes(const std::function<void()>& body) {
  bool dropped = false;
  std::thread([&] {
    dropped = drop_file_mode_override();
    if (dropped) body();
  }).join();
  return dropped;
}

}  // namespace qelvo::testing
