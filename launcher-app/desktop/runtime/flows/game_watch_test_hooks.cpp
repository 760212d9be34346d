/*
 * Makes a chosen game watch fail or pause at a named point, driven by two environment variables
 * that are read again on each call. Faults share one process-wide flag, so at most one fault is
 * thrown per process, whereas each hold point has its own flag and can pause once. A fault in the
 * refresh is planted ahead of time by wrapping the client assessment, and is thrown only when that
 * wrapper is called.
 */
#include "desktop/runtime/flows/game_watch_hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/hold_file.hpp"

namespace qelvo::runtime::game_watch_hooks {
namespace {

std::string_view name_of(WatchPoint point) {
  switch (point) {
    case WatchPoint::Spawn:
      return "spawn";
    case WatchPoint::BeforeWait:
      return "before-wait";
    case WatchPoint::AfterWait:
      return "after-wait";
    case WatchPoint::AfterRelease:
      return "after-release";
    case WatchPoint::BeforeRefresh:
      return "before-refresh";
  }
  return {};
}

// True once, for the first watch of the process that reaches the point QELVO_GAME_WATCH_FAULT
// names.
bool fires(std::string_view point) {
  static std::atomic<bool> fired{false};
  const char* fault = std::getenv("QELVO_GAME_WATCH_FAULT");
  // The exchange comes last so that only a matching point spends the flag: with "after-wait" set,
  // the call for "spawn" leaves it false, the call for "after-wait" sets it and throws, and a
  // second watch passes.
  return fault != nullptr && std::string_view(fault) == point && !fired.exchange(true);
}

}  // namespace

void at(WatchPoint point) {
  if (!fires(name_of(point))) return;
  if (point == WatchPoint::Spawn) throw std::bad_alloc();
  throw std::logic_error("game watch fault point");
}

void in_refresh(session::SessionContext& context) {
  const char* fault = std::getenv("QELVO_GAME_WATCH_FAULT");
  if (fault == nullptr || std::string_view(fault) != "in-refresh") return;
  // The earlier function is moved into the wrapper before the member is replaced, so calls that do
  // not throw still reach it.
  context.assess_client = [assess = std::move(context.assess_client)](
                              const std::string& client_root,
                              const content_v2::VerifiedRelease& release) {
    if (fires("in-refresh")) throw std::logic_error("game watch fault point");
    return assess(client_root, release);
  };
}

void hold(HoldPoint point) {
  static std::atomic<bool> held[4] = {false, false, false, false};
  std::string_view name;
  switch (point) {
    case HoldPoint::AfterRelease:
      name = "after-release";
      break;
    case HoldPoint::BeforeLock:
      name = "before-lock";
      break;
    case HoldPoint::FailedEnd:
      name = "failed-end";
      break;
    case HoldPoint::BeforeReport:
      name = "before-report";
      break;
  }
  auto file = platform::hold_value("QELVO_GAME_WATCH_HOLD", name);
  // The enum value is the index, so a new HoldPoint needs a larger array. Without a file the
  // exchange is not reached and the point keeps its one hold.
  if (!file || file->empty() || held[static_cast<int>(point)].exchange(true)) return;
  platform::hold_until_go(*file);
}

}  // namespace qelvo::runtime::game_watch_hooks
#endif
