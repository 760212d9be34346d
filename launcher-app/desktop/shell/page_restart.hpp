// What the window does when the process that draws its page ends (a crash, the memory limit, the
// system ending it): it loads the page again, unless the page keeps dying; the answers the dead
// page was owed reach the new page as the events that carry the same values.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/backend.hpp"
#include "desktop/shell/event_queue.hpp"

namespace qelvo::shell {

// The page loaded again after its process ended, once the page has asked for the start-up
// sequence (`initialize`): the back end has run it, or still runs it, so the page shows the state
// as it is instead of asking for it a second time.
inline constexpr std::string_view kReloadUri = "app://main/index.html?reloaded";

// The ends of the page's process within the last minute: the page is loaded again after the
// first and the second; the third within a minute gives up on the page.
class PageEnds {
 public:
  static constexpr std::size_t kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Counts an end at `now`; true when the page is to be loaded again.
  bool load_again_after_end(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

// The event a new page takes in place of a successful answer owed to a page that has ended: the
// state snapshot of the commands that answer it becomes "state-changed", the launcher update state
// "launcher-update-changed". Nothing for other commands and for failures (the new page reads the
// state itself).
std::optional<PendingEvent> event_in_place_of_answer(std::string_view command,
                                                     const CommandReply& reply);

// How the page's process ended, as the error log words it.
enum class PageEndReason { Crashed, MemoryLimit, EndedByLauncher };

// The error log's context label for the end of the page's process.
inline constexpr std::string_view kPageEndLogContext = "page process";

// The error log's message: the reason and the time since the page was opened, for example
// "crashed 12.3 s after the page was opened".
std::string page_end_message(PageEndReason reason, std::chrono::milliseconds since_opened);

// What the window shows in place of a page that keeps dying, given the error log's path.
std::string page_failure_text(const std::string& error_log_path);

}  // namespace qelvo::shell
