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
