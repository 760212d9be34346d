// The fast way out of the process wipes the session secret before the process ends; after the
// window has closed, the process ends at once while a game watch still waits for its game, and a
// watch whose game ends after the close reports nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "desktop/runtime/process_end.hpp"
#include "desktop/runtime/tests/memory_store.hpp"

namespace qelvo::runtime {
namespace {

LauncherRuntime* g_runtime = nullptr;
std::optional<int> g_exit_code;
bool g_secret_at_exit = true;

// Stands in for std::_Exit: records the code and whether the secret was still held at that moment.
void record_end(int exit_code) {
  g_exit_code = exit_code;
  auto s = g_runtime->state.lock();
  g_secret_at_exit = s->session_secret.has_value();
}

TEST(EndProcessNow, WipesTheSessionSecretBeforeTheProcessEnds) {
  RuntimeFixed fixed;
  fixed.credential_store = std::make_shared<MemoryStore>();
  LauncherRuntime rt(std::move(fixed));
  {
    auto s = rt.state.lock();
    s->session_secret.emplace("access-token");
  }
  g_runtime = &rt;
  end_process_now(rt, 0, &record_end);
  g_runtime = nullptr;
  EXPECT_EQ(g_exit_code, 0);
  EXPECT_FALSE(g_secret_at_exit);
}

RuntimeFixed offline_fixed() {
  RuntimeFixed fixed;
  fixed.credential_store = std::make_shared<MemoryStore>();
  return fixed;
}

TEST(EndAfterWindow, WithNothingRunningTheCallerDropsTheRuntime) {
  LauncherRuntime rt(offline_fixed());
  RuntimeBackend backend(rt);
  g_exit_code.reset();
  g_runtime = &rt;
  end_after_window(rt, backend, 0, &record_end, std::chrono::milliseconds(100));
  g_runtime = nullptr;
  EXPECT_FALSE(g_exit_code);
  EXPECT_FALSE(rt.game_watches.begin_report());
}

TEST(EndAfterWindow, AWatchStillWaitingForItsGameEndsTheProcessAtOnceAndReportsNothingAfter) {
  LauncherRuntime rt(offline_fixed());
  {
    auto s = rt.state.lock();
    s->session_secret.emplace("access-token");
  }
  std::promise<void> game_ended;
  std::shared_future<void> ended = game_ended.get_future().share();
  std::promise<bool> reported;
  std::future<bool> may_report = reported.get_future();
  rt.game_watches.start(
      [&rt, ended, &reported] {
        ended.wait();  // the game runs until the test ends it
        const bool may_report = rt.game_watches.begin_report();
        if (may_report) rt.game_watches.end_report();
        reported.set_value(may_report);
      },
      {});
  {
    RuntimeBackend backend(rt);
    g_exit_code.reset();
    g_secret_at_exit = true;
    g_runtime = &rt;
    end_after_window(rt, backend, 5, &record_end, std::chrono::milliseconds(100));
    g_runtime = nullptr;
  }
  EXPECT_EQ(g_exit_code, 5);
  EXPECT_FALSE(g_secret_at_exit);
  // The game ends after the close: its watch may not report.
  game_ended.set_value();
  EXPECT_FALSE(may_report.get());
}

}  // namespace
}  // namespace qelvo::runtime
