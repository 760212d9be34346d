#include "desktop/runtime/flows/play_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/runtime/flows/test_hold.hpp"
#include "desktop/runtime/record/runtime.hpp"

namespace qelvo::runtime::play_hooks {
namespace {

// The part after "<point>:" of the variable's value when it names `point`.
std::optional<std::string> value_for(const char* variable, std::string_view point) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.size() <= point.size() || !text.starts_with(point) || text[point.size()] != ':') {
    return std::nullopt;
  }
  return std::string(text.substr(point.size() + 1));
}

std::string_view point_name(PlayPoint point) {
  switch (point) {
    case PlayPoint::AfterScan:
      return "after-scan";
    case PlayPoint::AfterPreparation:
      return "after-preparation";
    case PlayPoint::BeforeTicket:
      return "before-ticket";
  }
  return {};
}

}  // namespace

void at(PlayPoint point, LauncherRuntime& runtime) {
  const std::string_view name = point_name(point);
  if (auto file = value_for("QELVO_PLAY_HOLD", name); file && !file->empty()) {
    test_hold::hold_until_go(*file);
  }
  if (auto change = value_for("QELVO_PLAY_CHANGE", name)) {
    auto s = runtime.state.lock();
    if (*change == "select-again" &&
        s->selection_generation < std::numeric_limits<std::uint64_t>::max()) {
      ++s->selection_generation;
    } else if (*change == "service-unavailable") {
      s->runtime_state.service = ServiceStatus{ServiceKind::Unavailable, {}, false};
    }
  }
}

void in_scan_job() {
  static std::atomic<bool> fired{false};
  const char* fault = std::getenv("QELVO_PLAY_FAULT");
  if (fault != nullptr && std::string_view(fault) == "scan" && !fired.exchange(true)) {
    throw std::logic_error("play scan fault point");
  }
}

}  // namespace qelvo::runtime::play_hooks
#endif
