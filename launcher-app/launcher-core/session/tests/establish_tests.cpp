// Session establishment: retaining the session first, the signed-release fetch and its refusals,
// the assessment of the selected client and the selection changing under it.
#include <gtest/gtest.h>

#include "session_flow_support.hpp"

namespace qelvo::session::testing {
namespace {

using SessionEstablishTest = SessionFlowTest;

TEST_F(SessionEstablishTest, WithoutASelectedClientNothingIsAssessed) {
  SessionOutcome o = recorded(establish_session(context(), fresh_session()));
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_EQ(host.held_token(), secrets().new_access_token);
  ASSERT_TRUE(o.established);
  EXPECT_EQ(o.established->verdict, std::nullopt);
  EXPECT_EQ(o.established->selection.client_root, std::nullopt);
  EXPECT_TRUE(assessed_roots.empty());
  EXPECT_EQ(host.checks(), std::vector<std::string>{"player"});
  EXPECT_EQ(retained_at_fetch, std::vector<std::string>{secrets().new_refresh_token});

  settle_client_selection(o, host.selection());
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
}

TEST_F(SessionEstablishTest, ASelectedClientIsAssessedAgainstTheRelease) {
  host.select("/games/velmoran");
  verdict = AssessmentVerdict::UpdateAvailable;
  SessionOutcome o = recorded(establish_session(context(), fresh_session()));
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(assessed_roots, std::vector<std::string>{"/games/velmoran"});
  // The new token was held before the assessment ran.
  EXPECT_EQ(held_at_assessment, secrets().new_access_token);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  ASSERT_TRUE(o.established);
  EXPECT_EQ(o.established->verdict, AssessmentVerdict::UpdateAvailable);
  EXPECT_EQ(o.established->selection.client_root, "/games/velmoran");

  settle_client_selection(o, host.selection());
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
  EXPECT_FALSE(o.error);
}

TEST_F(SessionEstablishTest, TheSelectionChangingDuringTheAssessmentClearsTheContract) {
  struct Case {
    const char* name;
    std::function<void(HostRecorder&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"another folder", [](HostRecorder& h) { h.select("/games/other"); }, true},
      {"the same folder chosen again", [](HostRecorder& h) { h.select("/games/velmoran"); }, true},
      {"no folder any more", [](HostRecorder& h) { h.select(std::nullopt); }, true},
      {"nothing", [](HostRecorder&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.select("/games/velmoran");
    during_assessment = [&] { c.change(host); };
    SessionOutcome o = establish_session(context(), fresh_session());
    settle_client_selection(o, host.selection());
    o = recorded(std::move(o));
    EXPECT_EQ(o.change,
              c.changed ? StateChange::ClearClientContract : StateChange::ApplyAssessment);
    EXPECT_EQ(o.error, c.changed ? std::optional<std::string>(
                                       "the selected client changed while it was being verified")
                                 : std::nullopt);
    EXPECT_EQ(o.token, HeldTokenChange::Keep);
    EXPECT_EQ(host.held_token(), secrets().new_access_token);
  }
}

TEST(SessionSelectionTest, FoldersAreComparedByComponents) {
  const ClientSelection a{std::string("/games/velmoran"), 3};
  EXPECT_TRUE(selection_still_matches(a, {std::string("/games//velmoran/"), 3}));
  EXPECT_TRUE(selection_still_matches(a, {std::string("/games/./velmoran"), 3}));
  EXPECT_FALSE(selection_still_matches(a, {std::string("/games/velmoran"), 4}));
  EXPECT_FALSE(selection_still_matches(a, {std::string("/games/Velmoran"), 3}));
  EXPECT_FALSE(selection_still_matches(a, {std::nullopt, 3}));
  EXPECT_TRUE(selection_still_matches({std::nullopt, 0}, {std::nullopt, 0}));
  EXPECT_FALSE(selection_still_matches({std::nullopt, 0}, {std::string("/g"), 0}));
}

TEST_F(SessionEstablishTest, AFailedAssessmentClearsTheContractAndHoldsTheToken) {
  host.select("/games/velmoran");
  assessment_error = "another launch is already in progress";
  SessionOutcome o = recorded(establish_session(context(), fresh_session()));
  EXPECT_EQ(o.change, StateChange::ClearClientContract);
  EXPECT_EQ(o.error, "another launch is already in progress");
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_EQ(held_at_assessment, secrets().new_access_token);
  EXPECT_EQ(retained_token(*entry), secrets().new_refresh_token);
}

TEST_F(SessionEstablishTest, ASessionThatCannotBeRetainedIsMaintenanceWithoutRetry) {
  retain(*entry, "player", secrets().refresh_token);
  faulty.fail_set = true;
  SessionOutcome o = recorded(establish_session(context(), fresh_session()));
  const std::string text =
      "the operating-system credential store is unavailable: Platform secure storage failure: "
      "injected set failure";
  EXPECT_EQ(o.change, StateChange::EnterMaintenance);
  EXPECT_EQ(o.maintenance_message, "OS credential store is unavailable: " + text);
  EXPECT_FALSE(o.auto_retry);
  EXPECT_EQ(o.error, text);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_TRUE(o.log.empty());
  EXPECT_TRUE(fetch_tokens.empty());
  EXPECT_TRUE(host.checks().empty());
  EXPECT_EQ(retained_token(*entry), secrets().refresh_token);
}

TEST_F(SessionEstablishTest, RefusalsOfTheSignedReleaseFetch) {
  const Refusal cases[] = {
      {"401", Answer::json(401, "{}"), StateChange::ResetToSignedOut, HeldTokenChange::Clear,
       "session expired; sign in again"},
      {"403 password reset", password_reset(), StateChange::PasswordResetRequired,
       HeldTokenChange::Clear, "You must reset your password before you can play."},
      {"503 twice",
       Answer::json(503, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Replace,
       "Login content manifest (GET /content/manifest) is unavailable (HTTP 503 Service "
       "Unavailable; attempts: 2)",
       {},
       true,
       true},
      {"404",
       Answer::json(404, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Replace,
       "the required signed client release is unavailable",
       {},
       false,
       true},
  };
  for (const Refusal& c : cases) {
    SessionOutcome o = check_refusal(c, "GET", "/content/manifest", [&] {
      return establish_session(context(/*real=*/true), fresh_session());
    });
    if (c.token == HeldTokenChange::Replace) {
      EXPECT_EQ(o.new_access_token.view(), secrets().new_access_token);
    }
    if (c.retained_after) {
      EXPECT_EQ(retained_token(*entry), secrets().new_refresh_token);
    }
  }
  const auto requests = service().requests_to("GET", "/content/manifest");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + secrets().new_access_token);
  }
}

}  // namespace
}  // namespace qelvo::session::testing
