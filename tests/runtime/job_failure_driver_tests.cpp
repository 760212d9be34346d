// A blocking job that fails inside a client operation, end to end: the headless launcher against
// the local service in release mode, with a test-build job point (QELVO_JOB_FAULT) that makes one
// pass of one job throw. Each failed job leaves the launcher in the state its flow gives that
// failure, with no activity left behind, answers the job failure's text (or the text that carries
// it), writes the error-log line the flow writes for it and nothing else, records no panic, and
// the next client operation is accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr char kUser[] = "kel";
constexpr char kPassword[] = "Pw-5e02 job failure";

// The text of a job that the job point `job` made fail.
std::string failed(const std::string& job) { return "the job failed: " + job + " fault point"; }

class JobFailureDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short root: the keyring's control socket lies below it, and socket paths are short.
    root_ = make_scratch_folder("jfd");
    ChildResult made = build_dev_release(root_ / "release");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    service_ = dev_release_service(root_ / "release", kUser, kPassword);
  }
  void TearDown() override {
    service_.reset();
    remove_scratch_folder(root_);
  }

  fs::path root_;
  std::unique_ptr<test_service::TestService> service_;
};

struct Row {
  const char* name;
  const char* fault;                // QELVO_JOB_FAULT: "<job>:<pass>"
  bool client;                      // a client at the pristine base (updateAvailable) is selected
  std::vector<std::string> before;  // commands that succeed first
  std::string command;              // the command whose job fails
  std::string error;                // its answer
  std::string phase;                // the state the failure leaves
  std::string authentication;
  std::string maintenance;  // the maintenance message; "" outside maintenance
  std::string log;          // the one error-log line after its time: "<context>: <text>"; "": none
  std::string next;         // the client operation accepted next
  // The service's answer to the command's session refresh; none: the service's own.
  std::optional<test_service::Answer> refresh = std::nullopt;
};

TEST_F(JobFailureDriverTest, AFailedJobSettlesTheStateAndTheNextOperationIsAccepted) {
  const std::string login = "login " + json{{"username", kUser}, {"password", kPassword}}.dump();
  const std::string credential_store = "OS credential store is unavailable: ";
  const std::string store = failed("retained-session-store");
  const std::string load = failed("retained-session-load");
  const std::string remove = failed("retained-session-delete");
  test_service::Answer rejected =
      test_service::Answer::json(401, R"({"error":"invalid_refresh_token"})");
  test_service::Answer reset =
      test_service::Answer::json(403, R"({"error":"password_reset_required"})");
  rejected.times = reset.times = 1;
  // clang-format off
  const std::vector<Row> rows = {
      {"store-at-sign-in", "retained-session-store:1", false, {}, login,
       store, "maintenance", "signedOut", credential_store + store, "", login},
      {"store-at-status-refresh", "retained-session-store:2", false, {login}, "refresh_status",
       store, "maintenance", "signedIn", credential_store + store, "", login},
      {"load-at-status-refresh", "retained-session-load:1", false, {login}, "refresh_status",
       load, "signedOut", "signedOut", "", "retained session load: " + load, login},
      {"load-at-initialize", "retained-session-load:1", false, {login}, "initialize",
       load, "checking", "signedIn", "", "", "refresh_status"},
      {"load-before-update", "retained-session-load:1", true, {login}, "update_client",
       load, "signedOut", "signedOut", "", "", login},
      {"store-before-update", "retained-session-store:2", true, {login}, "update_client",
       "could not retain the rotated session: " + store, "signedOut", "signedOut", "", "", login},
      {"delete-at-sign-out", "retained-session-delete:1", false, {login}, "logout",
       remove, "signedOut", "signedOut", "", "", login},
      {"delete-after-rejected-session", "retained-session-delete:1", false, {login},
       "refresh_status", remove, "signedOut", "signedOut", "", "", login, rejected},
      {"delete-after-password-reset", "retained-session-delete:1", false, {login},
       "refresh_status", "You must reset your password before you can play.",
       "passwordResetRequired", "passwordResetRequired", "",
       "password reset session cleanup: " + remove, login, reset},
      {"assessment-at-sign-in", "assessment:1", true, {}, login,
       failed("assessment"), "checking", "signedIn", "", "", "refresh_status"},
      {"download-during-update", "managed-blob-download:1", true, {login}, "update_client",
       failed("managed-blob-download"), "checking", "signedIn", "", "", "refresh_status"},
  };
  // clang-format on
  const fs::path client = root_ / "client";
  fs::copy(fs::path(QELVO_DEV_PRISTINE_DIR) / "client", client, fs::copy_options::recursive);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DriverHome home;
    home.root = root_ / row.name;
    home.create(service_->base_url());
    DriverRun run(home, QELVO_DRIVER, "", {{"QELVO_JOB_FAULT", row.fault}});
    if (row.client) {
      ASSERT_TRUE(run.call("set_client_root " + json{{"clientRoot", client.string()}}.dump())
                      .contains("ok"));
    }
    for (const std::string& line : row.before) {
      ASSERT_TRUE(run.call(line).contains("ok")) << line.substr(0, line.find(' '));
    }
    if (row.refresh) service_->script("POST", "/api/sessions/refresh", *row.refresh);

    EXPECT_EQ(run.call(row.command).value("err", ""), row.error);
    const json state = answer_ok(run.call("get_state"));
    EXPECT_EQ(tag_of(state, "phase"), row.phase) << state.dump();
    EXPECT_EQ(tag_of(state, "authentication"), row.authentication);
    EXPECT_TRUE(state["activity"].is_null()) << state.dump();
    if (!row.maintenance.empty()) {
      EXPECT_EQ(state["phase"].value("message", ""), row.maintenance);
      EXPECT_FALSE(state["service"].value("autoRetry", true));
    }
    if (row.authentication == "signedIn") {
      EXPECT_EQ(state.value("username", ""), kUser);
    }
    if (std::string(row.fault).starts_with("assessment")) {
      EXPECT_TRUE(state["contentContract"].is_null()) << state.dump();
    }

    // The next client operation runs to its end: nothing was left held.
    const json next = answer_ok(run.call(row.next));
    EXPECT_EQ(tag_of(next, "authentication"), "signedIn") << next.dump();
    EXPECT_EQ(tag_of(next, "clientDisposition"),
              row.client ? "updateAvailable" : "noClientSelected");
    run.finish();

    const fs::path logs = home.app_dir() / "logs";
    const std::string log = read_all(logs / "launcher-errors.log");
    if (row.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      const std::string line = " " + row.log + "\n";
      EXPECT_TRUE(log.ends_with(line) && log.find('\n') == log.size() - 1) << log;
    }
    EXPECT_FALSE(fs::exists(logs / "panic.log")) << read_all(logs / "panic.log");
  }
}

}  // namespace
}  // namespace qelvo::testing
