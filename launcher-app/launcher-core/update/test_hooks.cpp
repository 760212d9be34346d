#include "launcher-core/update/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os/fault_injection.hpp"

namespace qelvo::update::hook_points {

void after_install_marker() {
  const char* value = std::getenv("QELVO_UPDATE_FAULT_AFTER_MARKER");
  if (value == nullptr) return;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::uint64_t at = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return;
    at = at * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::string_view action = text.substr(colon + 1);
  if (action == "kill") {
    platform::fault_arm(at, platform::FaultAction::Kill);
  } else if (action == "eio") {
    platform::fault_arm(at, platform::FaultAction::Eio);
  } else if (action == "enospc") {
    platform::fault_arm(at, platform::FaultAction::Enospc);
  }
}

}  // namespace qelvo::update::hook_points
#endif
