#include "desktop/runtime/flows/game_watch_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace qelvo::runtime::game_watch_hooks {

void before_wait() {
  const char* fault = std::getenv("QELVO_GAME_WATCH_FAULT");
  if (fault != nullptr && std::string_view(fault) == "throw") {
    throw std::logic_error("game watch fault point");
  }
}

}  // namespace qelvo::runtime::game_watch_hooks
#endif
