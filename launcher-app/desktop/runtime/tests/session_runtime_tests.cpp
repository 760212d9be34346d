// How the runtime applies the outcomes of the session flows: the held token, each transition, the
// client selection settled against the current one, the error-log lines, and the commands' answers
// for credential-store failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/flows/session_runtime.hpp"
#include "desktop/runtime/tests/memory_store.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;

// Of these fields only the release id is looked for by the tests, where it comes back as the
// state's content_version.
content_v2::VerifiedRelease release_7() {
  content_v2::VerifiedRelease r;
  r.sequence = 7;
  r.manifestSha256 = std::string(64, 'c');
  r.contentReleaseId = "release-7";
  return r;
}

// Every test gets its own runtime over a temporary directory, an in-memory credential store and an
// API client whose requests are refused. The helpers take the state lock for one step and drop it
// before they return, so a test never holds it while it calls into the runtime.
class SessionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    RuntimeFixed fixed;
    fixed.data_dir = dir_.string();
    fixed.verification_receipt_path = (dir_ / "game-pak-verification-v1.json").string();
    // The fixture stays an owner of the store after `fixed` is moved into the runtime, so a test
    // can still plant an entry, a failure or a deletion hook.
    store_ = std::make_shared<MemoryStore>();
    fixed.credential_store = store_;
    // Nothing listens on port 1: requests fail at once with a refused connection.
    auto client = api::new_api_client(url::parse("https://127.0.0.1:1/").value());
    fixed.api_client = std::make_shared<const api::ApiClient>(std::move(client).value());
    runtime_ = std::make_unique<LauncherRuntime>(std::move(fixed));
  }
  LauncherRuntime& rt() { return *runtime_; }
  // Runs before the fixture's members are destroyed, so the runtime object still exists when its
  // directory is removed.
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments are the empty object, so this suits commands that need none. A parse error is
  // returned like a command's own failure, and a test sees it in the same result.
  CommandResult run(std::string_view name) {
    CommandContext ctx{rt(), nullptr};
    auto parsed = CommandArgs::parse(name, "{}");
    if (!parsed) return err(parsed.error());
    return run_command(ctx, name, *parsed);
  }
  // Returns a copy made under the lock, so a test's later checks all look at one moment.
  RuntimeState state() {
    auto s = rt().state.lock();
    return s->runtime_state;
  }
  // Empty means that no token is held, which stays distinct from a held token with empty text.
  std::optional<std::string> held_token() {
    auto s = rt().state.lock();
    if (!s->session_secret) return std::nullopt;
    return std::string(s->session_secret->view());
  }
  void hold(const std::string& token) {
    auto s = rt().state.lock();
    s->session_secret.emplace(token);
  }
  // Leaves a check for "ann" under way, so that a test can see the outcome end it.
  void begin_check() {
    auto s = rt().state.lock();
    begin_session_check(s->runtime_state, "ann");
  }
  // Sets the root, its generation and the state's selected flag under one lock, since together
  // they describe one selection. The generation is what tells an assessment made for an earlier
  // selection from a current one.
  void select(std::optional<std::string> root, std::uint64_t generation, bool selected) {
    auto s = rt().state.lock();
    s->config.client_root = std::move(root);
    s->selection_generation = generation;
    set_client_selection(s->runtime_state, selected, false);
  }
  // A log file that was never created reads as an empty string, so comparing with "" means that
  // nothing was logged.
  std::string error_log() {
    std::ifstream in(dir_ / "logs" / "launcher-errors.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared first and therefore destroyed last, after the runtime that was given paths inside it.
  qelvo::testing::TempDir scratch_;
  fs::path dir_;
  std::unique_ptr<LauncherRuntime> runtime_;
  std::shared_ptr<MemoryStore> store_;
};

TEST_F(SessionRuntimeTest, AnAssessedSessionWithoutAClientIsSignedInAndHoldsTheNewToken) {
  hold("old-token");
  begin_check();
  session::SessionOutcome o;
  o.change = session::StateChange::ApplyAssessment;
  o.token = session::HeldTokenChange::Replace;
  o.new_access_token = SecretString("new-token");
  // The empty selection and the missing verdict stand for a session established with no client
  // chosen.
  o.established = session::EstablishedSession{release_7(), {}, std::nullopt};
  CommandResult r = apply_session_outcome(rt(), std::move(o));
  ASSERT_TRUE(r) << r.error().text();
  const RuntimeState s = state();
  // The answer has to match the state as it is after the outcome was applied, not the one the call
  // started from.
  EXPECT_EQ(*r, snapshot_to_json(snapshot_of(s)));
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedIn);
  EXPECT_EQ(s.service.kind, ServiceKind::Available);
  EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected);
  EXPECT_EQ(s.content_version, "release-7");
  EXPECT_FALSE(s.activity);
  EXPECT_EQ(held_token(), "new-token");
}

TEST_F(SessionRuntimeTest, AChangedSelectionClearsTheContractInsteadOfApplyingTheAssessment) {
  // The root equals the one in the outcome below, so only the generation, 1 against 0, shows that
  // the selection changed.
  select(dir_.string(), 1, true);
  begin_check();
  session::SessionOutcome o;
  o.change = session::StateChange::ApplyAssessment;
  o.token = session::HeldTokenChange::Replace;
  o.new_access_token = SecretString("new-token");
  // Assessed under generation 0; the selection is now generation 1.
  o.established = session::EstablishedSession{
      release_7(), session::ClientSelection{dir_.string(), 0}, session::AssessmentVerdict::Ready};
  CommandResult r = apply_session_outcome(rt(), std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the selected client changed while it was being verified");
  const RuntimeState s = state();
  EXPECT_FALSE(s.content_contract);
  EXPECT_FALSE(s.content_version);
  EXPECT_FALSE(s.client_action);
  EXPECT_EQ(s.phase.kind, LauncherPhase::Checking);
  // The failed result does not mean that nothing was applied: the assessment is dropped, but the
  // new token still replaces what was held.
  EXPECT_EQ(held_token(), "new-token");
}

TEST_F(SessionRuntimeTest, PasswordResetStateDependsOnTheClientSelection) {
  for (const bool selected : {false, true}) {
    select(selected ? std::optional<std::string>(dir_.string()) : std::nullopt, 0, selected);
    // Both passes share one runtime and the first one clears the token, so each pass must hold one
    // again for the last check to prove anything.
    hold("token");
    session::SessionOutcome o;
    o.change = session::StateChange::PasswordResetRequired;
    o.token = session::HeldTokenChange::Clear;
    o.error = "You must reset your password before you can play.";
    CommandResult r = apply_session_outcome(rt(), std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "You must reset your password before you can play.");
    const RuntimeState s = state();
    EXPECT_EQ(s.phase.kind, LauncherPhase::PasswordResetRequired);
    EXPECT_EQ(s.authentication, AuthenticationStatus::PasswordResetRequired);
    EXPECT_EQ(s.service.kind, ServiceKind::Available);
    EXPECT_FALSE(s.content_version);
    if (selected) {
      // With a client selected but not assessed there is no disposition to report; without one,
      // the missing selection is itself the disposition.
      EXPECT_FALSE(s.client_disposition);
    } else {
      EXPECT_EQ(s.client_disposition, ClientDisposition::NoClientSelected);
    }
    EXPECT_FALSE(held_token());
  }
}

TEST_F(SessionRuntimeTest, MaintenanceKeepsTheTokenAndWritesTheLogLinesAfterwards) {
  hold("token");
  // The token change keeps its default value, which must leave the held token alone.
  session::SessionOutcome o;
  o.change = session::StateChange::EnterMaintenance;
  o.maintenance_message = "the service is down";
  o.auto_retry = true;
  o.log.push_back({"retained session refresh", "the service is down"});
  CommandResult r = apply_session_outcome(rt(), std::move(o));
  ASSERT_TRUE(r) << r.error().text();  // no error: the snapshot
  const RuntimeState s = state();
  EXPECT_EQ(s.phase, (Phase{LauncherPhase::Maintenance, "the service is down"}));
  EXPECT_TRUE(s.service.auto_retry);
  EXPECT_EQ(held_token(), "token");
  // The text searched for starts with a space, so whatever precedes it on the log line is not
  // checked.
  EXPECT_NE(error_log().find(" retained session refresh: the service is down\n"), std::string::npos)
      << error_log();
}

// The store is empty here. That is an ordinary reason to sign out, not a store failure, so the
// error log must stay empty.
TEST_F(SessionRuntimeTest, SessionRefreshWithoutARetainedSessionSignsOut) {
  hold("token");
  begin_check();
  auto refreshed = refresh_runtime_session(rt());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(), "sign in again");
  EXPECT_EQ(state().authentication, AuthenticationStatus::SignedOut);
  EXPECT_FALSE(held_token());
  EXPECT_EQ(error_log(), "");
}

TEST_F(SessionRuntimeTest, PasswordResetCleanUpForgetsTheRetainedSession) {
  store_->entry.emplace("ann", "refresh");
  hold("token");
  begin_check();
  // What get_state answers when the deletion starts: the password-reset state is already there,
  // and the held token is gone.
  std::optional<std::string> state_at_delete;
  // Starts as a text that is neither empty nor the held token, so the check below fails if the
  // hook never ran.
  std::optional<std::string> token_at_delete = "not deleted";
  // The hook runs inside the deletion and held_token() locks the state there, so the clean-up is
  // expected to have released that lock by then.
  store_->on_delete = [&] {
    CommandResult seen = run("get_state");
    state_at_delete = seen ? *seen : seen.error().text();
    token_at_delete = held_token();
  };
  const RuntimeError cleaned = cleanup_runtime_password_reset(rt());
  // Stops the test if no deletion was attempted, before the optional is dereferenced.
  ASSERT_TRUE(state_at_delete);
  EXPECT_NE(state_at_delete->find(R"("phase":{"kind":"passwordResetRequired"})"), std::string::npos)
      << *state_at_delete;
  EXPECT_EQ(token_at_delete, std::nullopt);
  EXPECT_EQ(cleaned.kind(), RuntimeError::Kind::Session);
  EXPECT_EQ(cleaned.text(), "You must reset your password before you can play.");
  EXPECT_EQ(state().phase.kind, LauncherPhase::PasswordResetRequired);
  EXPECT_FALSE(store_->entry);
  EXPECT_FALSE(held_token());
}

TEST_F(SessionRuntimeTest, CredentialStoreFailuresOfTheCommands) {
  // The failure stays set for the whole test, so the loads and the deletion all meet it and must
  // report the same text.
  store_->failure = session::StoreFailure::no_storage_access("the keyring is locked");
  const std::string unavailable =
      "the operating-system credential store is unavailable: Couldn't access platform secure "
      "storage: the keyring is locked";
  const RuntimeState before = state();

  // initialize: the load's text, nothing changed, nothing logged.
  CommandResult init = run("initialize");
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), unavailable);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(error_log(), "");

  // The status refresh logs the load failure and signs out.
  {
    // The lock ends with this block because hold() takes it again right after.
    auto s = rt().state.lock();
    begin_session_check(s->runtime_state, "ann");
    enter_maintenance(s->runtime_state, "down", false);  // signed in, no activity
  }
  hold("token");
  CommandResult refresh = run("refresh_status");
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().text(), unavailable);
  EXPECT_EQ(state().authentication, AuthenticationStatus::SignedOut);
  EXPECT_FALSE(held_token());
  // The same load failure left no log line under initialize; here it must leave one.
  EXPECT_NE(error_log().find(" retained session load: " + unavailable + "\n"), std::string::npos)
      << error_log();

  // logout: signed out all the same, the deletion's text.
  hold("token");
  // The refresh cleared the earlier token, so another is held to show that logout drops it even
  // though the deletion fails.
  CommandResult out = run("logout");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), unavailable);
  EXPECT_EQ(state().phase.kind, LauncherPhase::SignedOut);
  EXPECT_FALSE(held_token());
}

}  // namespace
}  // namespace qelvo::runtime
