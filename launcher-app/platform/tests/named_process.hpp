// A process of a chosen file name for tests of the running-client check: a copy of sleep under
// that name, running until the object is destroyed.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/processes.hpp"
#include "platform/os/spawn.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::testing {

class NamedSleeper {
 public:
  NamedSleeper(const TempDir& dir, const std::string& name) {
    const std::string path = dir / name;
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0700);
    platform::SpawnOptions options;
    options.program = path;
    options.args = {"30"};
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok()) << child.error().text();
    if (child.ok()) child_ = std::move(*child);
    // Until exec has happened the process still shows the parent's names (looked for every 10 ms,
    // at most 60 s).
    for (int i = 0; i < 6000 && child_.pid > 0; ++i) {
      auto list = platform::list_processes();
      if (list.ok()) {
        for (const auto& p : *list) {
          if (p.pid == child_.pid && p.exe_name == name) return;
        }
      }
      ::usleep(10000);
    }
  }
  ~NamedSleeper() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      (void)platform::reap_child(child_);
    }
  }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;
  pid_t pid() const { return child_.pid; }

 private:
  platform::ChildProcess child_;
};

}  // namespace qelvo::testing
