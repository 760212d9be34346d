// Test builds only: the driver reads QELVO_DRIVER_GAME_EVENT_WAIT_MS (milliseconds, 0 to 600000)
// at program start and sets the game start's wait for the game's event to it, so tests of a game
// that never signals finish quickly.
#ifdef QELVO_TEST_HOOKS
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "launcher-core/launch/test_hooks.hpp"

namespace {

[[gnu::constructor]] void apply_driver_test_options() {
  const char* value = std::getenv("QELVO_DRIVER_GAME_EVENT_WAIT_MS");
  if (value == nullptr) return;
  const std::string_view text(value);
  unsigned ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms > 600000) return;
  qelvo::launch::test_hooks::set_game_event_wait(std::chrono::milliseconds(ms));
}

}  // namespace
#endif
