// Test builds only, read at program start:
// - QELVO_DRIVER_GAME_EVENT_WAIT_MS (milliseconds, 0 to 600000) sets the game start's wait for the
//   game's event, so tests of a game that never signals finish quickly;
// - QELVO_DRIVER_GAME_WAIT_ERROR (a system error number, 1 to 4095) makes every wait for a game's
//   end fail at once with that error, so tests see a watch whose wait failed;
// - QELVO_DRIVER_BASELINE_CATALOG (a file) replaces the compiled baseline catalog (test_options.hpp);
// - QELVO_DRIVER_REPORT_WATCH_THREADS=1 prints the watch threads held at the end of the input
//   (test_options.hpp).
#include "test_options.hpp"

#ifdef QELVO_TEST_HOOKS
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "launcher-core/launch/test_hooks.hpp"

namespace {

// The variable's value as a whole number in [0, most], or none.
std::optional<unsigned> number_option(const char* name, unsigned most) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number > most) return std::nullopt;
  return number;
}

[[gnu::constructor]] void apply_driver_test_options() {
  if (auto ms = number_option("QELVO_DRIVER_GAME_EVENT_WAIT_MS", 600000)) {
    qelvo::launch::test_hooks::set_game_event_wait(std::chrono::milliseconds(*ms));
  }
  if (auto error = number_option("QELVO_DRIVER_GAME_WAIT_ERROR", 4095); error && *error > 0) {
    qelvo::launch::test_hooks::set_game_wait_error(static_cast<int>(*error));
  }
}

}  // namespace

namespace qelvo::driver_test_options {

void apply_build_values(runtime::RuntimeBuildValues& values) {
  const char* file = std::getenv("QELVO_DRIVER_BASELINE_CATALOG");
  if (file == nullptr) return;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in && text << in.rdbuf()) values.baseline_catalog = text.str();
}

void report_watch_threads(runtime::LauncherRuntime& rt, PrintLine print) {
  const char* value = std::getenv("QELVO_DRIVER_REPORT_WATCH_THREADS");
  if (value == nullptr || std::string_view(value) != "1") return;
  (void)rt.game_watches.wait_ended(std::chrono::seconds(30));
  print("{\"watchThreads\":" + std::to_string(rt.game_watches.held()) + "}");
}

}  // namespace qelvo::driver_test_options
#endif
