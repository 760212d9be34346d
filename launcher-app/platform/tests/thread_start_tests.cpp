// A failure that escapes a started thread is recorded with the place that started the thread and
// handed to the thread's own handling; nothing reaches std::terminate.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_start.hpp"

namespace qelvo::platform {
namespace {

// Held by record() while it appends to g_recorded. The tests read and clear the list without it,
// which is sound only because they do so before a thread is started or after it has been joined.
std::mutex g_mutex;
std::vector<std::string> g_recorded;

void record(const std::source_location& where, std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_recorded.push_back(std::string(where.file_name()) + ":" + std::to_string(where.line()) + " " +
                       std::string(message));
}

class ThreadStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global, so entries of an earlier test would otherwise show up in this one.
    g_recorded.clear();
    set_panic_recorder(&record);
  }
  void TearDown() override { set_panic_recorder(nullptr); }
  static std::string here(unsigned line) {
    return std::string(std::source_location::current().file_name()) + ":" + std::to_string(line);
  }
};

TEST_F(ThreadStartTest, EscapedFailuresAreRecordedAndHandedToTheThread) {
  struct Case {
    std::function<void()> body;
    std::string text;
  };
  // The second body throws an int, which has no what() to read, so a fixed text is expected in its
  // place.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("worker failed"); }, "worker failed"},
      {[] { throw 7; }, "an exception of unknown type escaped"},
  };
  for (const Case& c : cases) {
    g_recorded.clear();
    std::string handled;
    // The start_thread call must stay on the very next line, because the expected place is this
    // line plus one.
    const unsigned line = std::source_location::current().line() + 1;
    std::thread t = start_thread(c.body, [&](const std::string& text) { handled = text; });
    // The handler writes `handled` by reference, so it may be read only once the thread has ended.
    t.join();
    EXPECT_EQ(handled, c.text);
    EXPECT_EQ(g_recorded, std::vector<std::string>{here(line) + " " + c.text});
  }
}

TEST_F(ThreadStartTest, ABodyThatEndsNormallyRecordsNothing) {
  bool ran = false, handled = false;
  start_thread([&] { ran = true; }, [&](const std::string&) { handled = true; }).join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(g_recorded.empty());
}

TEST_F(ThreadStartTest, AFailingHandlerIsRecordedToo) {
  start_thread([] { throw std::logic_error("first"); },
               [](const std::string&) { throw std::logic_error("second"); })
      .join();
  // Stops the test before the two entries are indexed; the body's failure must come before the
  // handler's.
  ASSERT_EQ(g_recorded.size(), 2u);
  EXPECT_TRUE(g_recorded[0].ends_with(" first"));
  EXPECT_TRUE(g_recorded[1].ends_with(" second"));
}

}  // namespace
}  // namespace qelvo::platform
