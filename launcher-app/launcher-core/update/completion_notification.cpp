#include "launcher-core/update/completion_notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "launcher-core/errorlog/error_log.hpp"

namespace qelvo::update {
namespace {

constexpr char kAppName[] = "Velmoran Corvane Launcher";

// libnotify keeps one process-wide connection set up by notify_init.
bool notifications_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init(kAppName) != FALSE; });
  return ready;
}

}  // namespace

NotificationText completion_notification_text(bool is_repair) {
  if (is_repair) {
    return {"Client repair complete", "Velmoran Corvane is repaired and ready to play."};
  }
  return {"Client update complete", "Velmoran Corvane is updated and ready to play."};
}

void show_completion_notification(const std::string& data_dir, bool is_repair) {
  const NotificationText text = completion_notification_text(is_repair);
  if (!notifications_ready()) {
    errorlog::append_error_log(data_dir, "completion notification",
                               "the notification library could not be initialized");
    return;
  }
  const std::string title(text.title);
  const std::string body(text.body);
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  if (!shown) {
    errorlog::append_error_log(data_dir, "completion notification",
                               error != nullptr && error->message != nullptr
                                   ? error->message
                                   : "the notification could not be shown");
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

}  // namespace qelvo::update
