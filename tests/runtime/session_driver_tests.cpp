// The session commands end to end: the headless launcher (a separate process with the dev build's
// trust key, catalog and certificate authority) against the local service in release mode serving
// a signed release of the dev pristine client. Each driver start runs in a private session bus
// whose keyring lives in the test's data folder, so the retained session survives from one process
// start to the next exactly as it does for a player. After the flows, every file the launcher
// could have written and everything the driver printed is searched for the password and for every
// token the service issued.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dev_release.hpp"
#include "driver_harness.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_service::Answer;

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "Pw-7c41e9 d2b8-session";
constexpr char kReleaseId[] = "velmoran-r208022-s1";
constexpr char kRefreshRoute[] = "/api/sessions/refresh";
// secret-tool's attributes of the launcher's retained-session entry.
constexpr char kEntryAttributes[] =
    "xdg:schema com.velmorancorvane.launcher.RetainedSession service "
    "com.velmorancorvane.launcher user retained-launcher-session";

class SessionDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_dir_ = new fs::path(make_scratch_folder("session-driver-release") / "release");
    ChildResult made = build_dev_release(*release_dir_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    remove_scratch_folder(release_dir_->parent_path());
    delete release_dir_;
    release_dir_ = nullptr;
  }

  void SetUp() override {
    // A short root: the keyring's control socket lies below it, and socket paths are short.
    root_ = make_scratch_folder("sdt");
    service_ = dev_release_service(*release_dir_, kUser, kPassword);
    use_home("player");
  }
  void TearDown() override {
    service_.reset();
    remove_scratch_folder(root_);
  }

  // A fresh player (home, data folder with its own keyring, runtime folder) under root_/<name>,
  // with the launcher's settings pointing at the service.
  void use_home(const std::string& name) {
    home_.root = root_ / name;
    home_.create(service_->base_url());
  }
  fs::path app_dir() const { return home_.app_dir(); }

  // One launcher start (the driver); `before` runs in its session first.
  std::unique_ptr<DriverRun> start(const std::string& before = "") {
    return std::make_unique<DriverRun>(home_, QELVO_DRIVER, before);
  }

  // Stores `text` as the retained session's secret, the way another program would.
  std::string store_entry(const std::string& text) const {
    const fs::path file = home_.root / "entry.txt";
    std::ofstream(file) << text;
    return "secret-tool store --label=session " + std::string(kEntryAttributes) + " < \"" +
           file.string() + "\" && rm -f \"" + file.string() + "\"";
  }

  // The retained session's secret text, or none.
  std::optional<std::string> entry_text() const {
    ChildResult r = run_child(
        home_.in_keyring_session("secret-tool lookup " + std::string(kEntryAttributes)),
        home_.env(), "");
    if (r.exit_code != 0 || r.out.empty()) return std::nullopt;
    return r.out;
  }

  // Every token the service issued that the launcher used (bearer tokens and refresh tokens sent
  // back), the refresh token the keyring holds now, and the password.
  std::set<std::string> secrets_seen() const {
    std::set<std::string> secrets = {kPassword};
    for (const test_service::RecordedRequest& r : service_->requests()) {
      if (auto bearer = r.header("Authorization"); bearer && bearer->starts_with("Bearer ")) {
        secrets.insert(bearer->substr(7));
      }
      if (r.path == kRefreshRoute) {
        json body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("refreshToken")) {
          secrets.insert(body["refreshToken"].get<std::string>());
        }
      }
    }
    if (auto text = entry_text()) {
      json stored = json::parse(*text, nullptr, false);
      if (stored.is_object() && stored.contains("refreshToken")) {
        secrets.insert(stored["refreshToken"].get<std::string>());
      }
    }
    return secrets;
  }

  // No secret in any printed line, nor in any file under root_ but the keyrings.
  void expect_no_secret_anywhere(const std::string& printed) const {
    const std::set<std::string> secrets = secrets_seen();
    EXPECT_GE(secrets.size(), 3u);  // the password, an access token and a refresh token at least
    std::vector<std::pair<std::string, std::string>> texts = {{"driver output", printed}};
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && it->path().filename() == "keyrings") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      texts.emplace_back(it->path().string(), read_all(it->path()));
      ++files;
    }
    EXPECT_GT(files, 0u);
    for (const auto& [where, text] : texts) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret appears in " << where;
      }
    }
  }

  static std::string login_line(const std::string& password) {
    return "login " + json{{"username", std::string("  ") + kUser + " "}, {"password", password}}
                          .dump();
  }
  std::string error_log() const { return read_all(app_dir() / "logs" / "launcher-errors.log"); }

  static fs::path* release_dir_;
  fs::path root_;
  DriverHome home_;
  std::unique_ptr<test_service::TestService> service_;
};

fs::path* SessionDriverTest::release_dir_ = nullptr;

// Signed in with the release assessed: what a completed session establishment answers.
void expect_established(const json& snapshot) {
  EXPECT_EQ(tag_of(snapshot, "phase"), "checking") << snapshot.dump();
  EXPECT_EQ(tag_of(snapshot, "authentication"), "signedIn");
  EXPECT_EQ(tag_of(snapshot, "service"), "available");
  EXPECT_EQ(snapshot.value("username", ""), kUser);
  EXPECT_EQ(snapshot.value("contentVersion", ""), kReleaseId);
  EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "noClientSelected");
}

std::size_t count_state_changes(const std::vector<json>& events) {
  std::size_t n = 0;
  for (const json& e : events) n += e.value("event", "") == "state-changed";
  return n;
}

TEST_F(SessionDriverTest, SignInSurvivesARestartAndEveryCommandWorksEndToEnd) {
  std::string printed;
  {
    auto first = start();
    // No retained session: the snapshot as it is, no request, no event.
    json initial = answer_ok(first->call("initialize"));
    EXPECT_EQ(tag_of(initial, "phase"), "signedOut");
    EXPECT_TRUE(first->take_events().empty());
    EXPECT_TRUE(service_->requests().empty());

    json refused = first->call(login_line(std::string("wrong ") + kPassword));
    EXPECT_EQ(refused.value("err", ""), "username or password was not accepted");

    expect_established(answer_ok(first->call(login_line(kPassword))));
    EXPECT_EQ(count_state_changes(first->take_events()), 1u);  // the session check
    printed += first->finish();
  }
  ASSERT_TRUE(entry_text());

  {
    // A second start of the launcher resumes the retained session.
    auto second = start();
    service_->clear_requests();
    expect_established(answer_ok(second->call("initialize")));
    std::vector<json> events = second->take_events();
    ASSERT_EQ(count_state_changes(events), 2u);  // the stored user name, then the rotated session
    EXPECT_EQ(tag_of(events[0]["payload"], "phase"), "checking");
    EXPECT_EQ(service_->requests_to("POST", kRefreshRoute).size(), 1u);

    expect_established(answer_ok(second->call("refresh_status")));
    EXPECT_EQ(service_->requests_to("POST", kRefreshRoute).size(), 2u);

    // Full verification discards the receipt first, then refreshes.
    const fs::path receipt = app_dir() / "game-pak-verification-v1.json";
    std::ofstream(receipt) << "{}";
    expect_established(answer_ok(second->call("force_full_verification")));
    EXPECT_FALSE(fs::exists(receipt));
    EXPECT_EQ(service_->requests_to("POST", kRefreshRoute).size(), 3u);

    // Sign-out ends the session at the service with the held token and forgets the retained one.
    const auto last_fetch = service_->requests_to("GET", "/content/manifest").back();
    json out = answer_ok(second->call("logout"));
    EXPECT_EQ(tag_of(out, "phase"), "signedOut");
    EXPECT_TRUE(out["username"].is_null());
    auto deletes = service_->requests_to("DELETE", "/api/sessions/current");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].header("Authorization"), last_fetch.header("Authorization"));
    printed += second->finish();
  }
  EXPECT_FALSE(entry_text());

  {
    auto third = start();
    json initial = answer_ok(third->call("initialize"));
    EXPECT_EQ(tag_of(initial, "authentication"), "signedOut");
    EXPECT_TRUE(third->take_events().empty());
    printed += third->finish();
  }
  EXPECT_EQ(error_log(), "");
  expect_no_secret_anywhere(printed);
}

TEST_F(SessionDriverTest, InitializeRefusalsLandInTheirStates) {
  struct Case {
    const char* name;
    std::optional<Answer> refresh;  // the service's answer to the refresh
    std::string entry;
    std::string phase;
    std::string authentication;
    std::optional<bool> auto_retry;  // maintenance only
    std::string error;               // empty: the snapshot is the answer
    bool entry_kept;
  };
  const std::string valid = R"({"username":"ann","refreshToken":"rt-4f1c9b"})";
  const std::vector<Case> cases = {
      {"rejected", Answer::json(401, R"({"error":"invalid_refresh_token"})"), valid, "signedOut",
       "signedOut", std::nullopt, "", false},
      {"password-reset", Answer::json(403, R"({"error":"password_reset_required"})"), valid,
       "passwordResetRequired", "passwordResetRequired", std::nullopt, "", false},
      {"unavailable", Answer::json(503, "{}"), valid, "maintenance", "signedIn", true, "", true},
      {"invalid-response", Answer::json(404, "{}"), valid, "maintenance", "signedIn", false, "",
       true},
      {"corrupt", std::nullopt, R"({"username":"ann"})", "signedOut", "signedOut", std::nullopt,
       "the retained launcher session is corrupt: missing field `refreshToken` at line 1 column "
       "18",
       true},
  };
  std::string printed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_home(c.name);
    service_->clear_routes();
    if (c.refresh) service_->script("POST", kRefreshRoute, *c.refresh);
    service_->clear_requests();
    auto run = start(store_entry(c.entry));
    json answer = run->call("initialize");
    json state;
    if (c.error.empty()) {
      state = answer_ok(answer);
    } else {
      EXPECT_EQ(answer.value("err", ""), c.error);
      state = answer_ok(run->call("get_state"));
    }
    EXPECT_EQ(tag_of(state, "phase"), c.phase);
    EXPECT_EQ(tag_of(state, "authentication"), c.authentication);
    if (c.auto_retry) {
      EXPECT_EQ(state["service"].value("autoRetry", !*c.auto_retry), *c.auto_retry);
      EXPECT_EQ(state.value("username", ""), kUser);
    }
    // A retained session is checked before the refresh; a corrupt one is not.
    EXPECT_EQ(count_state_changes(run->take_events()), c.refresh ? 1u : 0u);
    EXPECT_EQ(service_->requests_to("POST", kRefreshRoute).size(), c.refresh ? 1u : 0u);
    printed += run->finish();
    EXPECT_EQ(entry_text().has_value(), c.entry_kept);
    EXPECT_EQ(error_log(), "");
  }
  EXPECT_EQ(printed.find("rt-4f1c9b"), std::string::npos);
}

TEST_F(SessionDriverTest, PollLeavesMaintenanceWhenTheServiceIsBack) {
  std::string printed;
  {
    // Signed out: the sign-in meets an unavailable service.
    auto run = start();
    service_->script("POST", "/api/sessions", Answer::json(503, "{}"));
    json down = run->call(login_line(kPassword));
    ASSERT_TRUE(down.contains("err"));
    json maintenance = answer_ok(run->call("get_state"));
    EXPECT_EQ(tag_of(maintenance, "phase"), "maintenance");
    EXPECT_EQ(tag_of(maintenance, "authentication"), "signedOut");
    EXPECT_TRUE(maintenance["service"].value("autoRetry", false));
    EXPECT_NE(error_log().find(" login session: " + down.value("err", "") + "\n"),
              std::string::npos)
        << error_log();

    service_->clear_routes();
    service_->script("GET", "/api/status",
                     Answer::json(503, R"({"available":false,"gameAvailable":false})"));
    json still = answer_ok(run->call("poll_service"));
    EXPECT_EQ(still["phase"].value("message", ""), "The Login service is unavailable.");
    run->take_events();

    service_->clear_routes();  // the release mode answers: available
    json back = answer_ok(run->call("poll_service"));
    EXPECT_EQ(tag_of(back, "phase"), "signedOut");
    EXPECT_EQ(tag_of(back, "service"), "available");
    std::vector<json> events = run->take_events();
    ASSERT_EQ(count_state_changes(events), 1u);
    EXPECT_EQ(events[0]["payload"], back);

    // Signed in: the retained session is refreshed while the service is down.
    expect_established(answer_ok(run->call(login_line(kPassword))));
    printed += run->finish();
  }
  {
    service_->script("POST", kRefreshRoute, Answer::json(503, "{}"));
    auto run = start();
    json down = answer_ok(run->call("initialize"));
    EXPECT_EQ(tag_of(down, "phase"), "maintenance");
    EXPECT_EQ(tag_of(down, "authentication"), "signedIn");
    EXPECT_TRUE(down["service"].value("autoRetry", false));
    run->take_events();

    service_->clear_routes();
    expect_established(answer_ok(run->call("poll_service")));
    // The status refresh's two session checks; the final state is the answer.
    EXPECT_EQ(count_state_changes(run->take_events()), 2u);
    printed += run->finish();
  }
  expect_no_secret_anywhere(printed);
}

}  // namespace
}  // namespace qelvo::testing
