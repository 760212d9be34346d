// A start-up trace for measuring where the time to the first view goes. Off unless the environment
// sets QELVO_STARTUP_TRACE=1 when the process starts; then each step is one line on standard error:
//   "startup-trace <ms> <step> [<detail>]"
// where <ms> is CLOCK_MONOTONIC in milliseconds (the clock std::chrono::steady_clock reads), so a
// parent that spawned the process can subtract its own start time. Details are names of steps,
// commands and app URIs, and page numbers, only; never arguments, answers or anything of the
// player's.
#pragma once

#include <string_view>

#include "desktop/shell/backend.hpp"

namespace qelvo::shell {

bool startup_trace_enabled();

// Writes one line (one write call, so lines of different threads never interleave). Safe from any
// thread; does nothing when the trace is off.
void trace_startup(std::string_view step, std::string_view detail = {});

// Forwards to `inner` and traces each command's start ("command-start <name>") and answer
// ("command-end <name>"); the bridge traces when that answer is handed to the page
// ("answer-delivered <name>"), which the event order may hold back, or released unsent because
// the page that asked has ended ("answer-released <name>"). The window traces each end of the
// page's process ("page-ended <page>"), each script sent to a page ("script-sent <page>") and
// each the page has evaluated ("script-done <page>"), by the page's number (0 for the first page,
// one more for each page after an end).
class TracedBackend final : public Backend {
 public:
  explicit TracedBackend(Backend& inner) : inner_(inner) {}
  void invoke(const std::string& command, SecretString args_json,
              std::function<void(CommandReply)> done) override;
  void set_event_sink(EventSink sink) override { inner_.set_event_sink(std::move(sink)); }
  void set_window_control(WindowControl* window) override { inner_.set_window_control(window); }

 private:
  Backend& inner_;
};

}  // namespace qelvo::shell
