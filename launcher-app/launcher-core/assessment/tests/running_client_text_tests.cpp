// The running-client refusal's three variants, shown unchanged by every error that carries it: the
// client update's variant 24 and the assessment's ClientProcess.
#include <gtest/gtest.h>

#include <string>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::assessment {
namespace {

TEST(RunningClientTexts, EachVariantIsShownThroughTheErrorsThatCarryIt) {
  using Kind = locks::RunningClientError::Kind;
  struct Case {
    locks::RunningClientError error;
    std::string text;
  };
  const Case cases[] = {
      {{Kind::ClientRunning, {}},
       "Velmoran is already running; close it before updating or launching again"},
      {{Kind::InspectFailed, platform::OsError::of(EACCES)},
       "could not safely inspect running processes: Permission denied (os error 13)"},
      {{Kind::ProtonPrefixActive, {}},
       "the managed Proton prefix is active; close its game/processes and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    const auto update = install::ClientUpdateError::running_client(c.error);
    EXPECT_EQ(static_cast<int>(update.kind()), 24);
    EXPECT_EQ(update.text(), c.text);
    EXPECT_EQ(update.running().kind, c.error.kind);
    const auto assessed = ClientAssessmentError::client_process(c.error);
    EXPECT_EQ(assessed.kind(), ClientAssessmentError::Kind::ClientProcess);
    EXPECT_EQ(assessed.text(), c.text);
    EXPECT_EQ(assessed.running_client().kind, c.error.kind);
  }
}

}  // namespace
}  // namespace qelvo::assessment
