// The completion notification: shown by the session's notification service (dunst in the test
// environment, read back from its history) with the title and text of the finished operation, and,
// with no service to reach, one error-log line under "completion notification" instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher-core/update/completion_notification.hpp"
#include "support.hpp"

namespace qelvo::update {
namespace {

using namespace testing;

std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(CompletionNotification, Texts) {
  EXPECT_EQ(completion_notification_text(false).title, "Client update complete");
  EXPECT_EQ(completion_notification_text(false).body,
            "Velmoran Corvane is updated and ready to play.");
  EXPECT_EQ(completion_notification_text(true).title, "Client repair complete");
  EXPECT_EQ(completion_notification_text(true).body,
            "Velmoran Corvane is repaired and ready to play.");
}

TEST(CompletionNotification, ShownByTheNotificationService) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr ||
      std::system("command -v dunstctl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a session bus, a display and dunst (scripts/with-test-env)";
  }
  const fs::path dir = scratch_dir("notify");
  show_completion_notification(dir.string(), /*is_repair=*/true);
  show_completion_notification(dir.string(), /*is_repair=*/false);
  // The notification service takes the notices on its own time: looked for (at most 60 s).
  std::string history;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    history = command_output("dunstctl close-all 2>/dev/null; dunstctl history 2>/dev/null");
    if (history.find("Client update complete") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(history.find("\"Client repair complete\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"Velmoran Corvane is repaired and ready to play.\""), std::string::npos);
  EXPECT_NE(history.find("\"Client update complete\""), std::string::npos);
  EXPECT_NE(history.find("\"Velmoran Corvane is updated and ready to play.\""), std::string::npos);
  EXPECT_FALSE(testing::exists(dir / "logs" / "launcher-errors.log"));
  fs::remove_all(dir);
}

TEST(CompletionNotificationDeathTest, WithoutServiceTheFailureIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's folder.
  const char* inherited = std::getenv("QELVO_NOTIFY_TEST_DIR");
  const fs::path dir = inherited != nullptr ? fs::path(inherited) : scratch_dir("notify-none");
  ::setenv("QELVO_NOTIFY_TEST_DIR", dir.c_str(), 0);
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qelvo-no-bus", 1);
        ::unsetenv("DISPLAY");
        show_completion_notification(dir.string(), false);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("QELVO_NOTIFY_TEST_DIR");
  const std::string log = read_file(dir / "logs" / "launcher-errors.log");
  EXPECT_NE(log.find(" completion notification: "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qelvo::update
