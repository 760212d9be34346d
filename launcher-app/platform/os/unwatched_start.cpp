/*
 * Spawns the program, then picks who collects its exit status. If it ends within the settle time,
 * reap_child runs here and the status becomes the result. Otherwise a detached thread does the
 * blocking wait and the caller gets success at once.
 */
#include "platform/os/unwatched_start.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "platform/base/thread_start.hpp"

namespace qelvo::platform {

Status<OsError> start_unwatched(const SpawnOptions& options, std::chrono::milliseconds settle) {
  auto started = spawn_process(options);
  if (!started) return err(std::move(started).error());
  // Shared with the thread's lambda, so the pidfd stays open after this function returns.
  auto child = std::make_shared<ChildProcess>(std::move(*started));
  if (settle.count() > 0) {
    auto waited = wait_process_end(child->pidfd.get(), settle);
    // A wait that fails is treated like a time-out: the start still counts as a success.
    if (waited && *waited == WaitOutcome::Ended) {
      auto status = reap_child(*child);
      if (!status) return err(std::move(status).error());
      if (status->exit_code == 0) return ok_unit;
      if (status->exit_code) {
        return err(OsError::custom("exited with status " + std::to_string(*status->exit_code)));
      }
      return err(OsError::custom("was ended by signal " + std::to_string(status->signal.value_or(0))));
    }
  }
  try {
    start_thread([child] { (void)reap_child(*child); }).detach();
  } catch (const std::system_error&) {
    // The program runs on; its status is collected when this process ends.
  }
  return ok_unit;
}

}  // namespace qelvo::platform
