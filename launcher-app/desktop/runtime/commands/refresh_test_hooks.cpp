/*
 * In test builds, wraps the refresh's client assessment so that a test can pause it through a file
 * named in the environment.
 */
#include "desktop/runtime/commands/refresh_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/os/hold_file.hpp"

namespace qelvo::runtime::refresh_hooks {

void in_client_step(session::SessionContext& context) {
  const char* file = std::getenv("QELVO_REFRESH_HOLD");
  if (file == nullptr || *file == '\0') return;
  // The original assessment moves into the closure before the wrapper replaces it.
  context.assess_client = [assess = std::move(context.assess_client), path = std::string(file)](
                              const std::string& client_root,
                              const content_v2::VerifiedRelease& release) {
    // The flag is shared by every wrapper: exchange returns false once, so later calls skip the
    // hold.
    static std::atomic<bool> held{false};
    if (!held.exchange(true)) platform::hold_until_go(path);
    return assess(client_root, release);
  };
}

}  // namespace qelvo::runtime::refresh_hooks
#endif
