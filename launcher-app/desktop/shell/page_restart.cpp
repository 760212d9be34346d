#include "desktop/shell/page_restart.hpp"

#include <array>
#include <cstdio>

namespace qelvo::shell {
namespace {

// The commands whose answer is the state snapshot, and those whose answer is the launcher update
// state.
constexpr std::array<std::string_view, 9> kStateAnswers = {"initialize",
                                                           "get_state",
                                                           "login",
                                                           "logout",
                                                           "poll_service",
                                                           "refresh_status",
                                                           "force_full_verification",
                                                           "update_client",
                                                           "play"};
constexpr std::array<std::string_view, 3> kLauncherUpdateAnswers = {
    "get_launcher_update_state", "check_launcher_update", "install_launcher_update"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view command) {
  for (std::string_view name : names) {
    if (name == command) return true;
  }
  return false;
}

}  // namespace

bool PageEnds::load_again_after_end(std::chrono::steady_clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < kLimit;
}

std::optional<PendingEvent> event_in_place_of_answer(std::string_view command,
                                                     const CommandReply& reply) {
  if (!reply.ok) return std::nullopt;
  if (listed(kStateAnswers, command)) return PendingEvent{"state-changed", reply.body};
  if (listed(kLauncherUpdateAnswers, command)) {
    return PendingEvent{"launcher-update-changed", reply.body};
  }
  return std::nullopt;
}

std::string page_end_message(PageEndReason reason, std::chrono::milliseconds since_opened) {
  const char* what = "crashed";
  if (reason == PageEndReason::MemoryLimit) what = "exceeded the memory limit";
  if (reason == PageEndReason::EndedByLauncher) what = "was ended by the launcher";
  const long long tenths = since_opened.count() < 0 ? 0 : since_opened.count() / 100;
  char text[128];
  std::snprintf(text, sizeof text, "%s %lld.%lld s after the page was opened", what, tenths / 10,
                tenths % 10);
  return text;
}

std::string page_failure_text(const std::string& error_log_path) {
  return "The launcher's page could not be shown.\n\n"
         "The process that draws it ended three times within a minute. The launcher goes on with "
         "its work; closing this window ends it.\n\nThe error log: " +
         error_log_path;
}

}  // namespace qelvo::shell
