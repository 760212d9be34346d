// The status refresh and the start-up resumption of the retained session, against the local
// service and the real keyring.
#include <gtest/gtest.h>

#include "session_flow_support.hpp"

namespace qelvo::session::testing {
namespace {

const std::string kUnavailable503 =
    "Login session refresh (POST /api/sessions/refresh) is unavailable (HTTP 503 Service "
    "Unavailable; attempts: 1)";

using SessionStatusRefreshTest = SessionFlowTest;

TEST_F(SessionStatusRefreshTest, NoRetainedSessionSignsOutWithoutALogLine) {
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.token, HeldTokenChange::Clear);
  EXPECT_EQ(o.error, "sign in again");
  EXPECT_TRUE(o.log.empty());
  EXPECT_TRUE(host.checks().empty());
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionStatusRefreshTest, ACorruptEntryIsLoggedSignsOutAndStays) {
  // A token where the record belongs: the description names its type, never the token.
  const std::string corrupt = "\"" + secrets().refresh_token + "\"";
  ASSERT_TRUE(entry->set_secret(SecretString(corrupt)));
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.token, HeldTokenChange::Clear);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->rfind("the retained launcher session is corrupt: ", 0), 0u) << *o.error;
  ASSERT_EQ(o.log.size(), 1u);
  EXPECT_EQ(o.log[0].context, "retained session load");
  EXPECT_EQ(o.log[0].message, *o.error);
  write_error_log(data.path(), o);
  const std::string line = qelvo::testing::read_file(log_path());
  EXPECT_NE(line.find(" retained session load: the retained launcher session is corrupt: "),
            std::string::npos)
      << line;
  EXPECT_EQ(*o.error,
            "the retained launcher session is corrupt: invalid type: string, expected struct "
            "StoredSession at line 1 column 66");
  EXPECT_EQ(raw_secret(*entry), corrupt);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionStatusRefreshTest, TheRotatedTokenIsStoredBeforeTheReleaseIsFetched) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(rotated("player-two"));
  SessionOutcome o = recorded(run_status_refresh(context()));
  ASSERT_FALSE(o.error) << *o.error;
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_EQ(host.held_token(), secrets().new_access_token);
  ASSERT_TRUE(o.established);
  EXPECT_EQ(o.established->release.sequence, 7u);
  EXPECT_EQ(o.established->verdict, std::nullopt);

  const auto requests = service().requests_to("POST", "/api/sessions/refresh");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"refreshToken\":\"" + secrets().refresh_token + "\"}");
  EXPECT_EQ(fetch_tokens, std::vector<std::string>{secrets().new_access_token});
  EXPECT_EQ(retained_at_fetch, std::vector<std::string>{secrets().new_refresh_token});
  EXPECT_EQ(host.checks(), (std::vector<std::string>{"player", "player-two"}));
  EXPECT_EQ(raw_secret(*entry), "{\"username\":\"player-two\",\"refreshToken\":\"" +
                                    secrets().new_refresh_token + "\"}");
}

TEST_F(SessionStatusRefreshTest, RefusalsOfTheRefresh) {
  const Refusal cases[] = {
      {"401", Answer::json(401, "{}"), StateChange::ResetToSignedOut, HeldTokenChange::Clear,
       "session expired; sign in again"},
      {"403 password reset", password_reset(), StateChange::PasswordResetRequired,
       HeldTokenChange::Clear, "You must reset your password before you can play."},
      {"503",
       Answer::json(503, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       kUnavailable503,
       {"retained session refresh"},
       true,
       true},
      {"409",
       Answer::json(409, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       "the Login service returned an invalid response: Login session refresh (POST "
       "/api/sessions/refresh) returned HTTP 409 Conflict",
       {"retained session refresh"},
       false,
       true},
  };
  for (const Refusal& c : cases) {
    check_refusal(c, "POST", "/api/sessions/refresh",
                  [&] { return run_status_refresh(context()); });
  }
  EXPECT_TRUE(fetch_tokens.empty());
  EXPECT_EQ(host.checks(), std::vector<std::string>(4, "player"));
}

TEST_F(SessionStatusRefreshTest, A5xxWritesItsLogLine) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(Answer::json(503, "{}"));
  SessionOutcome o = recorded(run_status_refresh(context()));
  write_error_log(data.path(), o);
  const std::string log = qelvo::testing::read_file(log_path());
  const std::size_t blank = log.find(' ');
  ASSERT_NE(blank, std::string::npos) << log;
  EXPECT_GT(std::stoll(log.substr(0, blank)), 1700000000);
  EXPECT_EQ(log.substr(blank), " retained session refresh: " + kUnavailable503 + "\n");
  EXPECT_EQ(retained_token(*entry), secrets().refresh_token);
}

TEST_F(SessionStatusRefreshTest, AFailedDeletionReplacesTheExpiredText) {
  retain(*entry, "player", secrets().refresh_token);
  faulty.fail_delete = true;
  script_refresh(Answer::json(401, "{}"));
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.error,
            "the operating-system credential store is unavailable: Platform secure storage "
            "failure: injected delete failure");
  EXPECT_TRUE(o.log.empty());
}

TEST_F(SessionStatusRefreshTest, AFailedDeletionOnPasswordResetIsOnlyLogged) {
  retain(*entry, "player", secrets().refresh_token);
  faulty.fail_delete = true;
  script_refresh(password_reset());
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::PasswordResetRequired);
  EXPECT_EQ(o.error, "You must reset your password before you can play.");
  ASSERT_EQ(o.log.size(), 1u);
  EXPECT_EQ(o.log[0].context, "password reset session cleanup");
  EXPECT_EQ(o.log[0].message,
            "the operating-system credential store is unavailable: Platform secure storage "
            "failure: injected delete failure");
}

TEST_F(SessionStatusRefreshTest, AFailedRecoveryEndsBeforeTheRetainedSessionIsRead) {
  retain(*entry, "player", secrets().refresh_token);
  recovery_error = "client update stopped after installation began; marker m: x";
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::None);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_EQ(o.error, *recovery_error);
  EXPECT_EQ(faulty.gets, 0);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionStatusRefreshTest, ARotationThatCannotBeStoredKeepsTheLoadedToken) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(rotated());
  faulty.fail_set = true;
  SessionOutcome o = recorded(run_status_refresh(context()));
  EXPECT_EQ(o.change, StateChange::EnterMaintenance);
  EXPECT_FALSE(o.auto_retry);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_EQ(retained_token(*entry), secrets().refresh_token);
  EXPECT_TRUE(fetch_tokens.empty());
}

using SessionRestoreTest = SessionFlowTest;

TEST_F(SessionRestoreTest, NoRetainedSessionChangesNothingAndSendsNothing) {
  SessionOutcome o = recorded(restore_retained_session(context()));
  EXPECT_EQ(o.change, StateChange::None);
  EXPECT_EQ(o.token, HeldTokenChange::Keep);
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(host.checks().empty());
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(SessionRestoreTest, AStoreFailureIsTheAnswerWithoutAChange) {
  ASSERT_TRUE(entry->set_secret(SecretString("not json")));
  SessionOutcome o = recorded(restore_retained_session(context()));
  EXPECT_EQ(o.change, StateChange::None);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->rfind("the retained launcher session is corrupt: ", 0), 0u);
  EXPECT_TRUE(o.log.empty());
}

TEST_F(SessionRestoreTest, RefusalsAnswerTheSnapshot) {
  const Refusal cases[] = {
      {"401", Answer::json(401, "{}"), StateChange::ResetToSignedOut, HeldTokenChange::Clear,
       std::nullopt},
      {"403", password_reset(), StateChange::PasswordResetRequired, HeldTokenChange::Clear,
       std::nullopt},
      {"503",
       Answer::json(503, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       std::nullopt,
       {},
       true,
       true},
      {"404",
       Answer::json(404, "{}"),
       StateChange::EnterMaintenance,
       HeldTokenChange::Keep,
       std::nullopt,
       {},
       false,
       true},
  };
  for (const Refusal& c : cases) {
    check_refusal(c, "POST", "/api/sessions/refresh",
                  [&] { return restore_retained_session(context()); });
  }
  EXPECT_EQ(host.checks().size(), 4u);
}

TEST_F(SessionRestoreTest, ARejectedSessionWhoseDeletionFailsAnswersTheDeletionText) {
  retain(*entry, "player", secrets().refresh_token);
  faulty.fail_delete = true;
  script_refresh(Answer::json(401, "{}"));
  SessionOutcome o = recorded(restore_retained_session(context()));
  EXPECT_EQ(o.change, StateChange::ResetToSignedOut);
  EXPECT_EQ(o.error,
            "the operating-system credential store is unavailable: Platform secure storage "
            "failure: injected delete failure");
}

TEST_F(SessionRestoreTest, ARotatedSessionIsEstablished) {
  retain(*entry, "player", secrets().refresh_token);
  script_refresh(rotated());
  SessionOutcome o = recorded(restore_retained_session(context()));
  EXPECT_EQ(o.change, StateChange::ApplyAssessment);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(retained_at_fetch, std::vector<std::string>{secrets().new_refresh_token});
  EXPECT_EQ(host.checks(), (std::vector<std::string>{"player", "player"}));
}

}  // namespace
}  // namespace qelvo::session::testing
