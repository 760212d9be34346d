#include "launcher-core/launch/game_event_wait.hpp"

#include "launcher-core/launch/hook_points.hpp"

namespace qelvo::launch {

std::chrono::milliseconds game_event_wait() {
  return hook_points::game_event_wait().value_or(kGameEventWait);
}

}  // namespace qelvo::launch
