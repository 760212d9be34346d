#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/tests/offline_fixed.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

// The fixed part is read by every command thread without a lock: nothing may change it.
static_assert(std::is_const_v<decltype(LauncherRuntime::fixed)>);
static_assert(std::is_const_v<decltype(LauncherRuntime::launcher_update_context)>);

using namespace std::chrono_literals;

TEST(CommandTable, HoldsTheTwentyTwoNamesOnceAndFindsThemExactly) {
  std::set<std::string_view> names;
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    EXPECT_TRUE(is_command(spec.name));
  }
  EXPECT_EQ(names.size(), 22u);
  for (std::string_view other : {"", "Get_State", "get_state ", "open_", "open_nothing"}) {
    EXPECT_EQ(find_command(other), nullptr) << other;
  }
  EXPECT_EQ(RuntimeError::command_not_found("open_nothing").text(),
            "Command open_nothing not found");
}

// Arguments that decode for each command that takes any.
std::string_view arguments_of(std::string_view command) {
  if (command == "login") return R"({"username":"ann","password":"pw"})";
  if (command == "set_client_root") return R"({"clientRoot":"/nowhere"})";
  if (command == "set_proton") return R"({"protonPath":""})";
  if (command == "set_window_decorations") return R"({"enabled":true})";
  return "{}";
}

// A command whose policy takes no lock, or tries the client-operation lock before anything it may
// wait for, answers while both operation locks are held by someone else.
TEST(CommandTable, CommandsThatDoNotWaitAnswerWhileBothOperationLocksAreHeld) {
  const qelvo::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  LauncherRuntime rt(offline_fixed(dir));

  auto client = rt.client_operation_lock.try_acquire();
  auto launcher_update = rt.launcher_update_lock.try_acquire();
  ASSERT_TRUE(client && launcher_update);
  for (const CommandSpec& spec : command_table()) {
    if (spec.locks == LockPolicy::WaitClientOperation ||
        spec.locks == LockPolicy::WaitLauncherUpdate) {
      continue;
    }
    // These hand an address to the desktop's browser.
    if (spec.name.starts_with("open_")) continue;
    auto answer = std::async(std::launch::async, [&rt, &spec] {
      auto args = CommandArgs::parse(spec.name, arguments_of(spec.name));
      CommandContext ctx{rt, nullptr};
      return args ? spec.run(ctx, *args) : CommandResult(err(args.error()));
    });
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << spec.name << " waits for an operation lock";
      client->release();
      launcher_update->release();
      answer.wait();
      break;
    }
    (void)answer.get();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelvo::runtime
