// The desktop notification at the successful end of a managed update or repair: "Client update
// complete" / "Velmoran Corvane is updated and ready to play.", or for a repair "Client repair
// complete" / "Velmoran Corvane is repaired and ready to play.", shown through the session's
// notification service with the service's defaults. A failure to show it (no service, no session
// bus) never changes the operation's result: its text goes to the error log under the context
// "completion notification".
#pragma once

#include <string>
#include <string_view>

namespace qelvo::update {

struct NotificationText {
  std::string_view title;
  std::string_view body;
};
NotificationText completion_notification_text(bool is_repair);

// Shows the notification; blocks for at most the notification service's answer.
void show_completion_notification(const std::string& data_dir, bool is_repair);

}  // namespace qelvo::update
