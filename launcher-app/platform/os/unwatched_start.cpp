#include "platform/os/unwatched_start.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/base/thread_start.hpp"

namespace qelvo::platform {

Status<OsError> start_unwatched(const SpawnOptions& options) {
  auto started = spawn_process(options);
  if (!started) return err(std::move(started).error());
  auto child = std::make_shared<ChildProcess>(std::move(*started));
  try {
    start_thread([child] { (void)reap_child(*child); }).detach();
  } catch (const std::system_error&) {
    // The program runs on; its status is collected when this process ends.
  }
  return ok_unit;
}

}  // namespace qelvo::platform
