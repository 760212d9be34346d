#include "launcher-core/update/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/os/fault_injection.hpp"
#include "platform/os/hold_file.hpp"

namespace qelvo::update::hook_points {

void hold_before_preparation(const install::ProgressSink& progress) {
  const char* path = std::getenv("QELVO_UPDATE_HOLD_BEFORE_PREPARATION");
  if (path == nullptr || *path == '\0') return;
  const platform::HoldEnd end =
      platform::hold_until_go(path, [&progress] { return progress.cancel_requested(); });
  if (end == platform::HoldEnd::Go) return;
  std::ofstream(path, std::ios::app)
      << (end == platform::HoldEnd::Stopped ? "stop requested\n" : "hold timed out\n");
}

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

void before_downloads(std::vector<assessment::PlannedBlob>& plan) {
  if (std::getenv("QELVO_UPDATE_REPEAT_PLAN_ENTRY") == nullptr || plan.empty()) return;
  plan.push_back(plan.front());
}

}  // namespace qelvo::update::hook_points
#endif
