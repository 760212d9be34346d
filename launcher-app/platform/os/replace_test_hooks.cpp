/*
 * Keeps the test settings that steer rename_no_replace and link_at, with one mutex guarding both;
 * set_link_fallback's value wins over the 0 that missing hard links imply.
 */
#include "platform/os/replace_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cstdlib>
#include <mutex>

namespace qelvo::platform::replace_test_hooks {
namespace {

std::mutex setting_mutex;
std::optional<int> setting;
std::optional<bool> without_links;  // none: as the process's environment says

// The caller holds setting_mutex. The environment is read at most once, on the first question
// before any set_without_hard_links call, and the answer is kept.
bool without_links_locked() {
  if (!without_links) without_links = std::getenv("QELVO_FILE_SYSTEM_WITHOUT_LINKS") != nullptr;
  return *without_links;
}

}  // namespace

void set_link_fallback(std::optional<int> unlink_error) {
  std::lock_guard lock(setting_mutex);
  setting = unlink_error;
}

void set_without_hard_links(bool without) {
  std::lock_guard lock(setting_mutex);
  without_links = without;
}

std::optional<int> link_fallback() {
  std::lock_guard lock(setting_mutex);
  if (setting) return setting;
  if (without_links_locked()) return 0;
  return std::nullopt;
}

bool hard_links_missing() {
  std::lock_guard lock(setting_mutex);
  return without_links_locked();
}

}  // namespace qelvo::platform::replace_test_hooks
#endif
