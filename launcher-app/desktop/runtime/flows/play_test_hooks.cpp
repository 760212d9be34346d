/*
 * Test-build side of the Play seams: `at` turns the point into its text name, serves a hold asked
 * for at that name, and then applies a state change asked for there. The order lets a test act
 * during the hold and still see the change land afterwards. `in_scan_job` is separate and shares
 * no state with it.
 */
#include "desktop/runtime/flows/play_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/runtime/record/runtime.hpp"
#include "platform/os/hold_file.hpp"

namespace qelvo::runtime::play_hooks {
namespace {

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
  if (auto file = platform::hold_value("QELVO_PLAY_HOLD", name); file && !file->empty()) {
    platform::hold_until_go(*file);
  }
  if (auto change = platform::hold_value("QELVO_PLAY_CHANGE", name)) {
    auto s = runtime.state.lock();
    // At the largest value the counter stays put instead of wrapping to 0, which could match an
    // old generation again.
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
  // `exchange` is evaluated last, so only a call that finds the fault requested uses up the single
  // throw.
  if (fault != nullptr && std::string_view(fault) == "scan" && !fired.exchange(true)) {
    throw std::logic_error("play scan fault point");
  }
}

}  // namespace qelvo::runtime::play_hooks
#endif
