// A test program: installs the launcher's panic hook, then fails the way its argument says.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "desktop/runtime/panic_report.hpp"
#include "platform/base/thread_start.hpp"

int main(int argc, char** argv) {
  qelvo::launcher::install_panic_hook(qelvo::launcher::panic_log_folder());
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "throw") == 0) {
    // A thread the launcher starts whose body fails: recorded, handed to the thread's own failure
    // handling, and the process goes on.
    std::thread worker = qelvo::platform::start_thread(
        [] { throw std::runtime_error("probe failure on a worker"); },
        [](const std::string& description) { std::printf("handled: %s\n", description.c_str()); });
    worker.join();
    std::printf("went on\n");
  } else if (std::strcmp(mode, "signal") == 0) {
    std::raise(SIGBUS);
  } else if (std::strcmp(mode, "command") == 0) {
    // A command body that fails unexpectedly: recorded, answered, and the process goes on.
    auto answer = qelvo::runtime::run_catching_panics(
        "get_state", []() -> qelvo::Result<std::string, qelvo::runtime::RuntimeError> {
          throw std::runtime_error("probe failure in a command");
        });
    std::printf("%s\n", answer ? "ok" : answer.error().text().c_str());
  } else if (std::strcmp(mode, "panic") == 0) {
    qelvo::launcher::panic("probe panic");
  }
  return 0;
}
