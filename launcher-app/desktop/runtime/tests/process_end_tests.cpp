// The fast way out of the process wipes the session secret before the process ends.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qelvo::runtime
