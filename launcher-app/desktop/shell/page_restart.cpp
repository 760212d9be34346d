#include "desktop/shell/page_restart.hpp"

#include <cstdio>

namespace qelvo::shell {

bool PageEnds::load_again_after_end(std::chrono::steady_clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < kLimit;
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
