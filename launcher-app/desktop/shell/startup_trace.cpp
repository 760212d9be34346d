#include "desktop/shell/startup_trace.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qelvo::shell {

bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("QELVO_STARTUP_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void trace_startup(std::string_view step, std::string_view detail) {
  if (!startup_trace_enabled()) return;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "startup-trace %.3f ", ms);
  std::string line = stamp;
  line.append(step);
  if (!detail.empty()) {
    line.push_back(' ');
    // One line per step whatever the detail holds.
    for (char c : detail) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  line.push_back('\n');
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void TracedBackend::invoke(const std::string& command, SecretString args_json,
                           std::function<void(CommandReply)> done) {
  trace_startup("command-start", command);
  inner_.invoke(command, std::move(args_json),
                [command, done = std::move(done)](CommandReply reply) {
                  trace_startup("command-end", command);
                  done(std::move(reply));
                });
}

}  // namespace qelvo::shell
