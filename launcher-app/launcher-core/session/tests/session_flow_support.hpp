// The fixture of the session-flow tests: the local HTTPS service, a private keyring entry (behind
// a wrapper that can inject store failures), the runtime's side as a recorder, a data folder for
// the error log, and the signed-release fetch either real (against the service) or answering a
// fixed release while recording what the keyring held when it ran.
#pragma once

#include <string>
#include <vector>

#include "launcher-core/content_v2/trust_key.hpp"
#include "session_test_support.hpp"

namespace qelvo::session::testing {

inline content_v2::VerifiedRelease fixed_release() {
  content_v2::VerifiedRelease r;
  r.sequence = 7;
  r.manifestSha256 = std::string(64, 'c');
  r.contentReleaseId = "release-7";
  return r;
}

// One scripted refusal and what a flow must make of it.
struct Refusal {
  const char* name;
  Answer answer;
  StateChange change;
  HeldTokenChange token;
  std::optional<std::string> error;
  std::vector<std::string> log_contexts = {};
  bool auto_retry = false;      // maintenance only
  bool retained_after = false;  // whether the entry still holds a session afterwards
};

inline std::vector<std::string> log_contexts(const SessionOutcome& o) {
  std::vector<std::string> contexts;
  for (const ErrorLogLine& line : o.log) contexts.push_back(line.context);
  return contexts;
}

inline void expect_outcome(const SessionOutcome& o, const Refusal& r) {
  EXPECT_EQ(o.change, r.change);
  EXPECT_EQ(o.token, r.token);
  EXPECT_EQ(o.error, r.error);
  EXPECT_EQ(log_contexts(o), r.log_contexts);
  if (r.change != StateChange::EnterMaintenance) return;
  EXPECT_EQ(o.auto_retry, r.auto_retry);
  if (r.error) {
    EXPECT_EQ(o.maintenance_message, *r.error);
  }
  for (const ErrorLogLine& line : o.log) {
    EXPECT_EQ(line.message, o.maintenance_message);
  }
}

class SessionFlowTest : public api::testing::ServiceTest {
 protected:
  void TearDown() override {
    (void)entry->delete_secret();
    // The error log of this test joins the scanned texts.
    record_text(qelvo::testing::read_file(log_path()));
  }

  std::string log_path() const { return data.path() + "/logs/launcher-errors.log"; }

  // The fetch answers the fixed release, after recording the bearer token and the refresh token
  // that the keyring retained at that moment.
  Result<content_v2::VerifiedRelease, content_v2::ContentMetadataError> fixed_fetch(
      const SecretString& token) {
    fetch_tokens.emplace_back(token.view());
    retained_at_fetch.push_back(retained_token(*entry).value_or("<none>"));
    return fixed_release();
  }

  // The real fetch of the signed release against the local service.
  Result<content_v2::VerifiedRelease, content_v2::ContentMetadataError> real_fetch(
      const SecretString& token) {
    fetch_tokens.emplace_back(token.view());
    const content_v2::ContentFetchContext fetch{client, trust_key,
                                                data.path() + "/content-v2-pin.json", ""};
    return content_v2::fetch_signed_manifest(fetch, token);
  }

  SessionContext context(bool real = false) {
    return SessionContext{
        client,
        faulty,
        [this, real](const SecretString& token) {
          return real ? real_fetch(token) : fixed_fetch(token);
        },
        [this](const std::string& root, const content_v2::VerifiedRelease& release) {
          return assess(root, release);
        },
        [this] {
          return recovery_error ? Status<std::string>(err(*recovery_error))
                                : Status<std::string>(ok_unit);
        },
        [this](const std::string& username) { host.begin_check(username); },
        [this](SecretString token) { return host.hold_token(std::move(token)); },
        [this](SessionOutcome& o) { host.apply(o, retained_token(*entry).has_value()); }};
  }

  // The assessment of this test: the verdict, or the text in `assessment_error`;
  // `during_assessment` runs while it "hashes".
  Result<AssessmentVerdict, std::string> assess(const std::string& root,
                                                const content_v2::VerifiedRelease& release) {
    assessed_roots.push_back(root);
    held_at_assessment = host.held_token();
    EXPECT_EQ(release.sequence, 7u);
    if (during_assessment) during_assessment();
    if (assessment_error) return err(*assessment_error);
    return verdict;
  }

  api::AuthSession fresh_session(const std::string& username = "player") {
    api::AuthSession s;
    s.username = username;
    s.access_token = SecretString(secrets().new_access_token);
    s.refresh_token = SecretString(secrets().new_refresh_token);
    s.access_token_expires_at = api::testing::rfc3339_from_now(std::chrono::hours(1));
    s.refresh_token_expires_at = api::testing::rfc3339_from_now(std::chrono::hours(24));
    return s;
  }

  // Retains the old session, scripts `r.answer` for the route, runs the flow and checks its
  // outcome against `r`; the log lines go to this test's error log.
  template <typename Flow>
  SessionOutcome check_refusal(const Refusal& r, const char* method, const char* path, Flow flow) {
    SCOPED_TRACE(r.name);
    service().clear_routes();
    (void)entry->delete_secret();
    retain(*entry, "player", secrets().refresh_token);
    service().script(method, path, r.answer);
    const std::size_t applied_before = host.applied().size();
    SessionOutcome o = recorded(flow());
    expect_outcome(o, r);
    EXPECT_EQ(retained_token(*entry).has_value(), r.retained_after);
    if (!r.retained_after && (r.change == StateChange::ResetToSignedOut ||
                              r.change == StateChange::PasswordResetRequired)) {
      // The sign-out was applied while the retained session still existed, then it was deleted.
      EXPECT_TRUE(o.applied);
      const auto applied = host.applied();
      EXPECT_EQ(applied.size(), applied_before + 1);
      if (applied.size() > applied_before) {
        EXPECT_EQ(applied.back().change, r.change);
        EXPECT_TRUE(applied.back().retained);
      }
    }
    write_error_log(data.path(), o);
    return o;
  }

  void script_refresh(Answer answer) {
    service().script("POST", "/api/sessions/refresh", std::move(answer));
  }
  static Answer rotated(const std::string& username = "player") {
    return Answer::json(
        200, session_json(secrets().new_access_token, secrets().new_refresh_token, username));
  }
  static Answer password_reset() {
    return Answer::json(403, "{\"error\":\"password_reset_required\"}");
  }

  qelvo::testing::TempDir data;
  api::ApiClient client = make_client();
  std::shared_ptr<SecretServiceEntry> entry = open_test_entry();
  FaultyEntry faulty{entry};
  HostRecorder host;
  content_v2::ContentTrustKey trust_key;
  std::vector<std::string> fetch_tokens;
  std::vector<std::string> retained_at_fetch;
  std::vector<std::string> assessed_roots;
  std::optional<std::string> held_at_assessment;
  std::optional<std::string> recovery_error;
  std::optional<std::string> assessment_error;
  AssessmentVerdict verdict = AssessmentVerdict::Ready;
  std::function<void()> during_assessment;
};

}  // namespace qelvo::session::testing
