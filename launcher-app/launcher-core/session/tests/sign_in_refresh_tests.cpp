// Sign-in, sign-out and the session refresh before Play or an update.
#include <gtest/gtest.h>

#include "session_flow_support.hpp"

namespace qelvo::session::testing {
namespace {

using SessionSignInTest = SessionFlowTest;

TEST_F(SessionSignInTest, ASignInIsEstablishedWithTheTrimmedUserName) {
  service().script("POST", "/api/sessions", rotated());
  SessionOutcome o =
      recorded(sign_in(context(), " \u00a0player\t", SecretString(secrets().password)));
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
  const auto requests = service().requests_to("POST", "/api/sessions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.rfind("{\"username\":\"player\",\"password\":", 0), 0u);
  EXPECT_EQ(retained_at_fetch, std::vector<std::string>{secrets().new_refresh_token});
  EXPECT_EQ(raw_secret(*entry),
            "{\"username\":\"player\",\"refreshToken\":\"" + secrets().new_refresh_token + "\"}");
}

TEST_F(SessionSignInTest, RefusalsOfTheSignIn) {
  const Refusal cases[] = {
      {"401",
       Answer::json(401, "{}"),
       StateChange::ResetToSignedOut,
       HeldTokenChange::Clear,
       "username or password was not accepted",
       {},
       false,
       true},
      {"403", password_reset(), StateChange::PasswordResetRequired, HeldTokenChange::Clear,
       "You must reset your password before you can play."},
      {"503",
       Answer::json(503, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       "Login session (POST /api/sessions) is unavailable (HTTP 503 Service Unavailable; "
       "attempts: 1)",
       {"login session"},
       true,
       true},
  };
  for (const Refusal& c : cases) {
    check_refusal(c, "POST", "/api/sessions",
                  [&] { return sign_in(context(), "player", SecretString(secrets().password)); });
  }
  EXPECT_TRUE(host.checks().empty());
  EXPECT_TRUE(fetch_tokens.empty());
}

TEST_F(SessionSignInTest, SignOutSendsTheTokenAndForgetsTheSession) {
  retain(*entry, "player", secrets().refresh_token);
  service().script("DELETE", "/api/sessions/current", Answer::json(204, ""));
  auto done = sign_out(client, faulty, SecretString(secrets().access_token));
  EXPECT_TRUE(done);
  const auto requests = service().requests_to("DELETE", "/api/sessions/current");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + secrets().access_token);
  EXPECT_EQ(raw_secret(*entry), std::nullopt);

  // Without a held token no request is made; nothing retained still succeeds.
  service().clear_requests();
  EXPECT_TRUE(sign_out(client, faulty, std::nullopt));
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionSignInTest, SignOutForgetsTheSessionWhenTheServiceIsUnreachable) {
  retain(*entry, "player", secrets().refresh_token);
  api::ApiClient closed = closed_port_client();
  EXPECT_TRUE(sign_out(closed, faulty, SecretString(secrets().access_token)));
  EXPECT_EQ(raw_secret(*entry), std::nullopt);
}

TEST_F(SessionSignInTest, SignOutAnswersAFailedDeletion) {
  faulty.fail_delete = true;
  auto done = sign_out(client, faulty, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(record_text(done.error()),
            "the operating-system credential store is unavailable: Platform secure storage "
            "failure: injected delete failure");
}

using SessionRefreshTest = SessionFlowTest;

TEST_F(SessionRefreshTest, ANewAccessTokenIsHeldAndTheRotationRetained) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(rotated());
  RefreshedSession r = refresh_session(context());
  r.outcome = recorded(std::move(r.outcome));
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_EQ(r.outcome.change, StateChange::None);
  EXPECT_EQ(r.outcome.token, HeldTokenChange::Replace);
  EXPECT_EQ(r.outcome.new_access_token.view(), secrets().new_access_token);
  EXPECT_EQ(r.access_token.view(), secrets().new_access_token);
  EXPECT_EQ(retained_token(*entry), secrets().new_refresh_token);
  EXPECT_TRUE(host.checks().empty());
}

TEST_F(SessionRefreshTest, Refusals) {
  const Refusal cases[] = {
      {"401", Answer::json(401, "{}"), StateChange::ResetToSignedOut, HeldTokenChange::Clear,
       "session expired; sign in again"},
      {"403", password_reset(), StateChange::PasswordResetRequired, HeldTokenChange::Clear,
       "You must reset your password before you can play."},
      {"503",
       Answer::json(503, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       "Login session refresh (POST /api/sessions/refresh) is unavailable (HTTP 503 Service "
       "Unavailable; attempts: 1)",
       {"session refresh"},
       true,
       true},
  };
  auto flow = [&] {
    RefreshedSession r = refresh_session(context());
    EXPECT_TRUE(r.access_token.empty());
    return std::move(r.outcome);
  };
  for (const Refusal& c : cases) check_refusal(c, "POST", "/api/sessions/refresh", flow);
  EXPECT_EQ(retained_token(*entry), secrets().refresh_token) << "the 503 keeps the session";
}

TEST_F(SessionRefreshTest, NothingRetainedIsSignInAgain) {
  RefreshedSession r = refresh_session(context());
  SessionOutcome o = recorded(std::move(r.outcome));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.token, HeldTokenChange::Clear);
  EXPECT_EQ(o.error, "sign in again");
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionRefreshTest, ARotationThatCannotBeRetainedSignsOutAndForgets) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(rotated());
  faulty.fail_set = true;
  RefreshedSession r = refresh_session(context());
  SessionOutcome o = recorded(std::move(r.outcome));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.token, HeldTokenChange::Clear);
  EXPECT_EQ(o.error,
            "could not retain the rotated session: the operating-system credential store is "
            "unavailable: Platform secure storage failure: injected set failure");
  EXPECT_TRUE(r.access_token.empty());
  EXPECT_EQ(retained_token(*entry), std::nullopt);
}

}  // namespace
}  // namespace qelvo::session::testing
