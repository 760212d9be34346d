#include "launcher-updater/lib/process.hpp"

#include <cerrno>
#include <chrono>

#include "launcher-updater/lib/file_ops.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::updater {

Status<IoError> wait_for_process_end(std::uint32_t pid) {
  // No process can carry an id beyond the kernel's pid range: the wait is over.
  if (pid > 0x7fffffffu) return ok_unit;
  auto pidfd = platform::open_process(static_cast<pid_t>(pid));
  if (!pidfd) {
    // Only "no such process" means it has ended; any other failure leaves it unknown.
    if (pidfd.error().code == ESRCH) return ok_unit;
    return err(io_error(pidfd.error()));
  }
  for (;;) {
    auto waited = platform::wait_process_end(pidfd->get(), std::chrono::hours(1));
    if (!waited) return err(io_error(waited.error()));
    if (*waited == platform::WaitOutcome::Ended) return ok_unit;
  }
}

Status<IoError> start_detached(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_directory) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.working_directory = working_directory;
  options.stdin_null = false;
  auto child = platform::spawn_process(options);
  if (!child) return err(io_error(child.error()));
  return ok_unit;  // the pidfd is closed here; the child runs on by itself
}

}  // namespace qelvo::updater
