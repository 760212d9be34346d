#include <gtest/gtest.h>

#include "desktop/shell/page_restart.hpp"

namespace qelvo::shell {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Each row: the seconds (from a common start) at which the page's process ends, and for each end
// whether the page is loaded again.
struct EndsCase {
  std::vector<int> at;
  std::vector<bool> load_again;
};

TEST(PageEnds, TheThirdEndWithinAMinuteGivesUpOnThePage) {
  const std::vector<EndsCase> cases = {
      {{0}, {true}},
      {{0, 1}, {true, true}},
      {{0, 1, 2}, {true, true, false}},
      {{0, 30, 59}, {true, true, false}},
      {{0, 30, 60}, {true, true, true}},  // the first end is a minute old: two within the minute
      {{0, 61, 122, 183}, {true, true, true, true}},
      {{0, 50, 100, 101}, {true, true, true, false}},
  };
  for (const EndsCase& c : cases) {
    PageEnds ends;
    const steady_clock::time_point start = steady_clock::now();
    std::vector<bool> got;
    for (int s : c.at) got.push_back(ends.load_again_after_end(start + seconds(s)));
    EXPECT_EQ(got, c.load_again) << "ends at " << ::testing::PrintToString(c.at);
  }
}

TEST(PageEnds, AnAnswerOwedToAnEndedPageBecomesTheEventOfTheSameValue) {
  const std::string state = R"({"phase":{"kind":"checking"}})";
  const std::string update = R"({"kind":"current"})";
  struct Row {
    const char* command;
    CommandReply reply;
    const char* event;  // null: nothing takes the answer's place
  };
  const std::vector<Row> rows = {
      {"initialize", {true, state}, "state-changed"},
      {"get_state", {true, state}, "state-changed"},
      {"login", {true, state}, "state-changed"},
      {"logout", {true, state}, "state-changed"},
      {"poll_service", {true, state}, "state-changed"},
      {"refresh_status", {true, state}, "state-changed"},
      {"force_full_verification", {true, state}, "state-changed"},
      {"update_client", {true, state}, "state-changed"},
      {"play", {true, state}, "state-changed"},
      {"get_launcher_update_state", {true, update}, "launcher-update-changed"},
      {"check_launcher_update", {true, update}, "launcher-update-changed"},
      {"install_launcher_update", {true, update}, "launcher-update-changed"},
      {"initialize", {false, "refresh is unavailable while a client operation is active"}, nullptr},
      {"get_settings", {true, R"({"clientRoot":null})"}, nullptr},
      {"set_client_root", {true, R"({"clientRoot":"/games"})"}, nullptr},
      {"open_player_guide", {true, "null"}, nullptr},
  };
  for (const Row& row : rows) {
    std::optional<PendingEvent> event = event_in_place_of_answer(row.command, row.reply);
    if (row.event == nullptr) {
      EXPECT_FALSE(event) << row.command;
      continue;
    }
    ASSERT_TRUE(event) << row.command;
    EXPECT_EQ(event->name, row.event) << row.command;
    EXPECT_EQ(event->payload_json, row.reply.body) << row.command;
  }
}

TEST(PageEnds, TheLogLineSaysWhyAndWhen) {
  using std::chrono::milliseconds;
  EXPECT_EQ(page_end_message(PageEndReason::Crashed, milliseconds(12345)),
            "crashed 12.3 s after the page was opened");
  EXPECT_EQ(page_end_message(PageEndReason::MemoryLimit, milliseconds(90)),
            "exceeded the memory limit 0.0 s after the page was opened");
  EXPECT_EQ(page_end_message(PageEndReason::EndedByLauncher, milliseconds(600000)),
            "was ended by the launcher 600.0 s after the page was opened");
  EXPECT_NE(page_failure_text("/data/logs/launcher-errors.log")
                .find("The error log: /data/logs/launcher-errors.log"),
            std::string::npos);
}

}  // namespace
}  // namespace qelvo::shell
