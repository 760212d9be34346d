#include "desktop/lib/work_ahead.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "desktop/lib/hook_points.hpp"
#include "platform/base/thread_start.hpp"

namespace qelvo::launcher {

WorkAhead::WorkAhead(std::function<void()> work) {
  try {
    if (const int refused = hook_points::before_work_ahead_thread(); refused != 0) {
      throw std::system_error(refused, std::generic_category(), "thread not started");
    }
    thread_ = platform::start_thread(
        [ended = ended_, work = std::move(work)] {
          work();
          ended->store(true);
        },
        [ended = ended_](const std::string&) { ended->store(true); });
    started_ = true;
  } catch (const std::system_error&) {
    // No head start: the work is done by whoever needs it.
  }
}

WorkAhead::~WorkAhead() { settle(); }

void WorkAhead::settle() {
  if (!thread_.joinable()) return;
  if (ended_->load()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace qelvo::launcher
