// Command bodies against the local launcher-API test service: the maintenance poll and sign-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/tests/memory_store.hpp"
#include "launcher-core/api/tests/api_test_support.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;
using test_service::Answer;

// Each test gets its own scratch folder, a running test service and an in-process LauncherRuntime
// whose API client trusts that service's certificate authority. Tests script the service's
// answers, send commands by name through run(), and then read the outcome from the state, the
// recorded events, the in-memory credential store, the error log and the requests the service
// received.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  // The service comes first because the client is built from its certificate and base URL. The
  // fixture keeps its own share of the credential store, so a test can look at the retained entry
  // after a command has changed it.
  void SetUp() override {
    dir_ = qelvo::testing::make_scratch_folder("runtime-service");
    test_service::ServiceOptions options;
    options.trust_dir = dir_ / "trust";
    service_ = std::make_unique<test_service::TestService>(options);
    RuntimeFixed fixed;
    fixed.data_dir = dir_.string();
    fixed.settings_path = (dir_ / "settings.json").string();
    fixed.content_pin_path = (dir_ / "content-v2-pin.json").string();
    store_ = std::make_shared<MemoryStore>();
    fixed.credential_store = store_;
    api::ApiClientOptions api_options;
    api_options.trusted_roots = service_->ca_pem();
    auto client = api::new_api_client(url::parse(service_->base_url()).value(), api_options);
    fixed.api_client = std::make_shared<const api::ApiClient>(std::move(client).value());
    runtime_ = std::make_unique<LauncherRuntime>(std::move(fixed));
    // Events are appended under events_mutex_ because a command may run on a thread other than the
    // test's, as the oversize-body test does with std::async.
    rt().events.set_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    });
  }
  LauncherRuntime& rt() { return *runtime_; }
  // The service's trust folder lies below dir_, so the service is ended before the folder is
  // removed.
  void TearDown() override {
    service_.reset();
    qelvo::testing::remove_scratch_folder(dir_);
  }

  // Arguments that do not parse come back as an ordinary failed result, so a test sees them the
  // same way as an error from the command itself.
  CommandResult run(std::string_view name, std::string_view args = "{}") {
    CommandContext ctx{rt(), nullptr};
    auto parsed = CommandArgs::parse(name, args);
    if (!parsed) return err(parsed.error());
    return run_command(ctx, name, *parsed);
  }
  // Answers a copy taken under the state lock, which is released on return. A test can therefore
  // keep it as a "before" picture and run commands without holding the lock.
  RuntimeState state() {
    auto s = rt().state.lock();
    return s->runtime_state;
  }
  // Writes the state directly under its lock instead of going through a command. The tests that
  // count events rely on this adding none. With `signed_in`, a session check for "ann" is begun
  // first, but no token is put in the state or in the store.
  void maintenance(bool signed_in, std::string message = "down", bool auto_retry = true) {
    auto s = rt().state.lock();
    if (signed_in) begin_session_check(s->runtime_state, "ann");
    enter_maintenance(s->runtime_state, std::move(message), auto_retry);
  }
  std::size_t event_count() {
    std::lock_guard lock(events_mutex_);
    return events_.size();
  }
  // A log that was never created reads as "", the same as an empty one, so comparing with "" means
  // that nothing was logged.
  std::string error_log() {
    std::ifstream in(dir_ / "logs" / "launcher-errors.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Clears every scripted route first, so this answer replaces the previous status answer. Routes
  // for other paths must be scripted after this call.
  void status_answer(int code, const std::string& body) {
    service_->clear_routes();
    service_->script("GET", "/api/status", Answer::json(code, body));
  }

  fs::path dir_;
  std::unique_ptr<test_service::TestService> service_;
  std::unique_ptr<LauncherRuntime> runtime_;
  std::shared_ptr<MemoryStore> store_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Two states must not poll: no maintenance at all, as the fixture starts, and maintenance entered
// without auto-retry. The scripted answer would end maintenance if it were fetched, so an
// unchanged state also shows that it was not used.
TEST_F(ServiceCommandsTest, PollOutsideMaintenanceSendsNothing) {
  status_answer(200, R"({"available":true,"gameAvailable":true})");
  ASSERT_TRUE(run("poll_service"));
  maintenance(false, "down", /*auto_retry=*/false);
  const RuntimeState before = state();
  CommandResult r = run("poll_service");
  ASSERT_TRUE(r);
  EXPECT_EQ(state(), before);
  // Nothing clears the recorded requests in between, so this covers both polls.
  EXPECT_TRUE(service_->requests_to("GET", "/api/status").empty());
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(ServiceCommandsTest, PollKeepsMaintenanceWithTheServiceMessage) {
  maintenance(false);
  // A 503 whose body is a readable status counts as a successful poll, whereas a 404 is an error
  // (see PollFailuresChangeNothing).
  status_answer(503, R"({"available":false,"gameAvailable":false})");
  ASSERT_TRUE(run("poll_service"));
  EXPECT_EQ(state().phase.message, "The Login service is unavailable.");
  EXPECT_TRUE(state().service.auto_retry);
  EXPECT_EQ(event_count(), 1u);
  ASSERT_TRUE(run("poll_service"));  // the same answer again: no event
  EXPECT_EQ(event_count(), 1u);

  // A message of spaces only counts as absent, so the default text for the game service is used.
  status_answer(200, R"({"available":true,"gameAvailable":false,"message":"   "})");
  ASSERT_TRUE(run("poll_service"));
  EXPECT_EQ(state().phase.message, "The game service is unavailable.");
  // A message with any other text is kept exactly as sent, with its outer spaces.
  status_answer(200, R"({"available":true,"gameAvailable":false,"message":" Back soon "})");
  ASSERT_TRUE(run("poll_service"));
  EXPECT_EQ(state().phase.message, " Back soon ");
}

// An answer in the array form is read by position: available, gameAvailable, message.
TEST_F(ServiceCommandsTest, PollReadsTheArrayFormInMemberOrder) {
  struct Row {
    const char* body;
    bool succeeds;
    LauncherPhase phase;
    std::string text;  // the maintenance message, or the error's text
  };
  // The message may be left out, but both flags are needed: "[true,false]" is accepted while
  // "[true]" is invalid JSON for this type. "[false,true]" decodes but is refused, because the
  // game cannot be available while the Login service is not.
  const Row rows[] = {
      {"[true,false]", true, LauncherPhase::Maintenance, "The game service is unavailable."},
      {"[false,true]", false, LauncherPhase::Maintenance,
       "the Login service returned an invalid response: invalid launcher status response"},
      {R"([false,false,"msg"])", true, LauncherPhase::Maintenance, "msg"},
      {"[true]", false, LauncherPhase::Maintenance,
       "the Login service returned an invalid response: Login status (GET /api/status) returned "
       "invalid JSON"},
      {"[true,true]", true, LauncherPhase::SignedOut, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Every row starts again from the message "down", since an accepted row replaces it or, like
    // the last one, leaves maintenance.
    maintenance(false);
    const RuntimeState before = state();
    status_answer(200, row.body);
    CommandResult r = run("poll_service");
    EXPECT_EQ(static_cast<bool>(r), row.succeeds);
    EXPECT_EQ(state().phase.kind, row.phase);
    if (!r) {
      EXPECT_EQ(r.error().text(), row.text);
      EXPECT_EQ(state(), before);
    } else if (row.phase == LauncherPhase::Maintenance) {
      EXPECT_EQ(state().phase.message, row.text);
    }
  }
}

// With nobody signed in, a good status is enough to end maintenance. When a user is signed in, the
// poll goes on to refresh the session, as PollWhileSignedInAndBusyAnswersTheSnapshot shows.
TEST_F(ServiceCommandsTest, PollLeavesMaintenanceWhenTheServiceIsBack) {
  maintenance(false);
  status_answer(200, R"({"available":true,"gameAvailable":true})");
  CommandResult r = run("poll_service");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(state().phase.kind, LauncherPhase::SignedOut);
  EXPECT_EQ(state().service.kind, ServiceKind::Available);
  EXPECT_EQ(event_count(), 1u);
}

TEST_F(ServiceCommandsTest, PollFailuresChangeNothing) {
  maintenance(false);
  const RuntimeState before = state();
  status_answer(404, "{}");
  CommandResult r = run("poll_service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the Login service returned an invalid response: Login status (GET "
            "/api/status) returned HTTP 404 Not Found");
  status_answer(200, R"({"available":false,"gameAvailable":true})");
  r = run("poll_service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the Login service returned an invalid response: invalid launcher status response");
  // `before` was taken ahead of both polls, so this one comparison covers the HTTP failure and the
  // contradictory status alike.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(event_count(), 0u);
}

// A status answer that declares more than the bound is refused from its head: the poll answers
// while the rest of the body is held at a gate with the connection open and silent, and the state
// stays as it was.
TEST_F(ServiceCommandsTest, PollRefusesADeclaredOversizeBodyWithoutWaitingForIt) {
  maintenance(false);
  const RuntimeState before = state();
  // Declared before the gate so that it is destroyed after it. A future from std::async blocks in
  // its destructor until the poll has ended, and on an early return that wait must not come while
  // the gate object still exists.
  std::future<CommandResult> polled;
  test_service::ScopedGate rest(*service_, "poll-body-rest");
  // The real body is only 32 spaces, so nothing but the declared 65537 bytes can make the answer
  // too large. The first 16 bytes are sent and the rest waits at the gate.
  Answer answer = Answer::json(200, std::string(32, ' '));
  answer.content_length = "65537";
  answer.mode = Answer::BodyMode::CutOff;
  answer.cut_after = 16;
  answer.body_gate = rest.name();
  answer.body_gate_after = 16;
  service_->script("GET", "/api/status", std::move(answer));
  polled = std::async(std::launch::async, [this] { return run("poll_service"); });
  // The gate is opened only after the result has been checked, so a poll that waited for the whole
  // body could not be ready here. The two minutes only bound a hang and are not an expected
  // duration.
  ASSERT_EQ(polled.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "the poll waited for a body it had to refuse by its declared length";
  CommandResult r = polled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the Login service returned an invalid response: Login status (GET /api/status) "
            "response is too large");
  rest.open();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(ServiceCommandsTest, PollWhileSignedInAndBusyAnswersTheSnapshot) {
  maintenance(true);
  status_answer(200, R"({"available":true,"gameAvailable":true})");
  // Holding this lock stands for another client operation in progress. The poll then succeeds with
  // the state as it is, although the service reports itself available. It must be released before
  // the second poll, which needs to find the launcher idle.
  auto held = rt().client_operation_lock.try_acquire();
  const RuntimeState before = state();
  CommandResult r = run("poll_service");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(state(), before);
  held->release();
  // Not busy: the status refresh runs; without a retained session it signs out.
  r = run("poll_service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sign in again");
  EXPECT_EQ(state().phase.kind, LauncherPhase::SignedOut);
}

// The user name is trimmed before it is sent, "  ann  " becoming "ann", while the password keeps
// its spaces. Rejected credentials are an ordinary answer, so they are neither logged nor a cause
// for maintenance.
TEST_F(ServiceCommandsTest, LoginRejectedCredentials) {
  service_->script("POST", "/api/sessions", Answer::json(401, "{}"));
  CommandResult r = run("login", R"({"username":"  ann  ","password":" pw "})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "username or password was not accepted");
  EXPECT_EQ(state().phase.kind, LauncherPhase::SignedOut);
  auto requests = service_->requests_to("POST", "/api/sessions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("username":"ann")"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("password":" pw ")"), std::string::npos);
  EXPECT_EQ(error_log(), "");
}

TEST_F(ServiceCommandsTest, LoginServiceFailureEntersMaintenanceAndIsLogged) {
  service_->script("POST", "/api/sessions", Answer::json(500, "{}"));
  CommandResult r = run("login", R"({"username":"ann","password":"pw"})");
  ASSERT_FALSE(r);
  const RuntimeState s = state();
  EXPECT_EQ(s.phase.kind, LauncherPhase::Maintenance);
  EXPECT_EQ(s.phase.message, r.error().text());
  EXPECT_TRUE(s.service.auto_retry);
  // The error answered, the maintenance message and the log line all carry the same text. The
  // search starts at the space before "login session", leaving whatever precedes it on the line
  // unchecked.
  EXPECT_NE(error_log().find(" login session: " + r.error().text() + "\n"), std::string::npos)
      << error_log();
  // This looks for the bare letters "pw" anywhere in the log, so a log text that came to contain
  // them would fail the test without any password being written.
  EXPECT_EQ(error_log().find("pw"), std::string::npos);
}

TEST_F(ServiceCommandsTest, LoginPasswordResetRequired) {
  service_->script("POST", "/api/sessions",
                   Answer::json(403, R"({"error":"password_reset_required"})"));
  CommandResult r = run("login", R"({"username":"ann","password":"pw"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "You must reset your password before you can play.");
  EXPECT_EQ(state().phase.kind, LauncherPhase::PasswordResetRequired);
  EXPECT_EQ(state().authentication, AuthenticationStatus::PasswordResetRequired);
  // The reset requirement outlasts the failed sign-in: a later refresh_status is refused with the
  // same text.
  EXPECT_EQ(run("refresh_status").error().text(),
            "You must reset your password before you can play.");
}

// The manifest answers 404, so the login fails as a whole, yet the session obtained before that
// step must stay. The refresh token goes to the credential store under the user name, and the
// access token is held only in the runtime state.
TEST_F(ServiceCommandsTest, LoginRetainsTheSessionBeforeTheSignedRelease) {
  const std::string access(64, 'a'), refresh(64, 'b');
  service_->script("POST", "/api/sessions",
                   Answer::json(200, api::testing::session_json(access, refresh, "ann")));
  service_->script("GET", "/content/manifest", Answer::json(404, "{}"));
  CommandResult r = run("login", R"({"username":"ann","password":"pw"})");
  ASSERT_FALSE(r);  // no signed release on this service
  ASSERT_TRUE(store_->entry);
  EXPECT_EQ(store_->entry->first, "ann");
  EXPECT_EQ(store_->entry->second, refresh);
  const RuntimeState s = state();
  EXPECT_EQ(s.username, "ann");
  EXPECT_EQ(s.authentication, AuthenticationStatus::SignedIn);
  EXPECT_GE(event_count(), 1u);  // the session check
  EXPECT_EQ(r.error().text().find(access), std::string::npos);
  {
    // The lock must end with this block, because the logout below has to change the same state.
    auto locked = rt().state.lock();
    ASSERT_TRUE(locked->session_secret);
    EXPECT_EQ(locked->session_secret->view(), access);
  }
  // Sign-out ends the session at the service and forgets the retained one.
  service_->script("DELETE", "/api/sessions/current", Answer::json(204, ""));
  ASSERT_TRUE(run("logout"));
  EXPECT_FALSE(store_->entry);
  auto deletes = service_->requests_to("DELETE", "/api/sessions/current");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer " + access);
}

// A failed client recovery ends the sign-in before it starts: its text is the answer, nothing
// reaches the service, and the state is only what the recovery itself left (with its event).
TEST_F(ServiceCommandsTest, LoginAfterAFailedRecoverySendsNoRequest) {
  struct Case {
    std::string name;
    bool invalid_marker;  // a client selected whose install marker is invalid; else no client
    std::string text;
  };
  const Case cases[] = {
      {"recovery required without a selected client", false,
       "client recovery is required but no client is selected"},
      {"an invalid install marker", true,
       "client update marker is invalid: install marker is not bounded ASCII JSON followed by one "
       "LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` refers into the array, so the pointer difference is its index: the cases use "client-0"
    // and "client-1" and share no files.
    const fs::path client = dir_ / ("client-" + std::to_string(&c - cases));
    if (c.invalid_marker) {
      fs::create_directories(client / "bin32");
      fs::create_directories(client / "game" / "db");
      // "{}" lacks the closing LF that the expected error text asks for. The temporary stream
      // closes at the end of the statement, so the marker is complete on disk before the login
      // runs.
      std::ofstream(client / ".qelvo-v2-installing.json") << "{}";
    }
    {
      auto s = rt().state.lock();
      // The previous case leaves recovery required in the state, so each case starts from the
      // initial one.
      s->runtime_state = initial_runtime_state();
      if (c.invalid_marker) {
        s->config.client_root = client.string();
      } else {
        require_client_recovery(s->runtime_state);
        s->config.client_root.reset();
      }
    }
    const RuntimeState before = state();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    service_->clear_requests();

    CommandResult r = run("login", R"({"username":"ann","password":"pw"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(service_->requests().empty());
    // In the first case recovery is already part of `before`, so the login must change nothing and
    // send no event. In the second the login itself finds the marker, and requiring recovery is
    // the one change it may make.
    RuntimeState expected = before;
    require_client_recovery(expected);
    EXPECT_EQ(state(), expected);
    // The mutex stays locked to the end of the loop body and is not recursive, so the checks below
    // read events_ directly; calling event_count() here would lock it twice.
    std::lock_guard lock(events_mutex_);
    if (c.invalid_marker) {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].first, "state-changed");
      EXPECT_NE(events_[0].second.find(R"("phase":{"kind":"recoveryRequired"})"), std::string::npos)
          << events_[0].second;
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }
}

}  // namespace
}  // namespace qelvo::runtime
