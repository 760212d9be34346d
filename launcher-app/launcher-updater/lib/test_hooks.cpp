#include "launcher-updater/lib/test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qelvo::updater {

namespace {

struct CrashSettings {
  long crash_at = 0;
  const char* log = nullptr;
};

const CrashSettings& settings() {
  static const CrashSettings s = [] {
    CrashSettings c;
    if (const char* at = std::getenv("QELVO_UPDATER_CRASH_AT"))
      c.crash_at = std::strtol(at, nullptr, 10);
    c.log = std::getenv("QELVO_UPDATER_CRASH_LOG");
    return c;
  }();
  return s;
}

long counter = 0;

std::atomic<int> unnamed_refusal{0};

}  // namespace

void crash_point(std::string_view label) {
  const CrashSettings& s = settings();
  ++counter;
  if (s.log != nullptr) {
    int fd = ::open(s.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = std::to_string(counter) + " " + std::string(label) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (s.crash_at > 0 && counter == s.crash_at) ::_exit(kCrashExitCode);
}

void hold_point(std::string_view label) {
  const char* at = std::getenv("QELVO_UPDATER_HOLD_AT");
  const char* until = std::getenv("QELVO_UPDATER_HOLD_UNTIL");
  if (at == nullptr || until == nullptr || label != at) return;
  if (const char* reached = std::getenv("QELVO_UPDATER_HOLD_REACHED")) {
    int fd = ::open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(until, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int unnamed_file_refusal() { return unnamed_refusal.load(); }

void refuse_unnamed_files(int error_code) { unnamed_refusal.store(error_code); }

}  // namespace qelvo::updater

#endif
