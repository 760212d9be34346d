// What the window does when the process that draws its page ends (a crash, the memory limit, the
// system ending it): it loads the page again, unless the page keeps dying. In place of each answer
// the dead page was owed, the new page takes the event the back end gave the answer: the launcher's
// state (or the launcher-update state) as it stood at the answer's place, whatever the command and
// whether it succeeded (CommandReply::page_state).
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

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
