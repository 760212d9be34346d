// Play through the headless launcher when one of its three fetches of the signed required release
// fails (before the scan, after it, and after the preparation; the test build holds Play at the
// two later points while the service starts refusing): the failure is settled by the managed
// content handler, not by abandoning Play. A rejected session signs out and forgets the retained
// session, a password reset runs its clean-up, anything else is logged under "managed content
// metadata" and enters maintenance. No ticket is asked for and launch.lock is free afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "play_fixture.hpp"
#include "process_scan.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char kManifestRoute[] = "/content/manifest";

// True when no other open file description holds a lock on `file`.
bool lock_is_free(const fs::path& file) {
  auto attempt = lock_attempt_elsewhere(file);
  return attempt ? *attempt == platform::LockAttempt::Acquired : attempt.error().code == ENOENT;
}

enum class Refusal { Unauthorized, PasswordReset, Unavailable, Absent };

struct FetchFailure {
  const char* name;
  const char* hold_point;  // "" for the first fetch (refused before Play starts)
  Refusal refusal;
  const char* text;  // "" for the service-unavailable text, checked against the state and log
  const char* phase;
  const char* authentication;
  const char* after_restart;  // authentication after a new start; "" when not checked
};

void PrintTo(const FetchFailure& f, std::ostream* out) { *out << f.name; }

void refuse(test_service::TestService& service, Refusal refusal) {
  test_service::Fault fault;
  switch (refusal) {
    case Refusal::Unauthorized:
      fault.status = 401;
      break;
    case Refusal::PasswordReset:
      service.script("GET", kManifestRoute,
                     test_service::Answer::json(403, R"({"error":"password_reset_required"})"));
      return;
    case Refusal::Unavailable:
      fault.status = 503;
      break;
    case Refusal::Absent:
      fault.status = 404;
      break;
  }
  service.fault("GET", kManifestRoute, fault);
}

class PlayReleaseFetchTest : public PlayDriverTest,
                             public ::testing::WithParamInterface<FetchFailure> {};

TEST_P(PlayReleaseFetchTest, TheFailureIsSettledByTheContentHandler) {
  const FetchFailure& f = GetParam();
  const std::string point = f.hold_point;
  const fs::path hold_file = root_ / "play-hold";
  std::map<std::string, std::string> env;
  if (!point.empty()) env["QELVO_PLAY_HOLD"] = point + ":" + hold_file.string();
  DriverRun& d = start(env);
  sign_in(d);

  // The first fetch is refused from the start; a later one once Play is held before it.
  std::thread refuser;
  if (point.empty()) {
    refuse(*service_, f.refusal);
  } else {
    refuser = std::thread([&] {
      const bool held = wait_until([&] { return read_text(hold_file.string()) == "held\n"; }, 120s);
      if (held) refuse(*service_, f.refusal);
      write_text(hold_file.string(), "go\n");
    });
  }
  const json answer = d.call("play {}");
  if (refuser.joinable()) refuser.join();
  ASSERT_FALSE(answer.contains("ok")) << answer.dump();
  const std::string text = answer.value("err", "");
  if (!point.empty()) {
    EXPECT_EQ(read_text(hold_file.string()), "go\n");
  }

  const json state = answer_ok(d.call("get_state {}"));
  EXPECT_EQ(tag_of(state, "phase"), f.phase) << state.dump();
  EXPECT_EQ(tag_of(state, "authentication"), f.authentication) << state.dump();
  EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
  EXPECT_EQ(tag_of(state, "clientAction"), "") << state.dump();
  const std::string log = error_log();
  if (std::string(f.phase) == "maintenance") {
    if (*f.text != '\0') {
      EXPECT_EQ(text, f.text);
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(state["phase"].value("message", ""), text) << state.dump();
    EXPECT_EQ(tag_of(state, "service"), "unavailable") << state.dump();
    EXPECT_EQ(state["service"].value("autoRetry", false), f.refusal == Refusal::Unavailable)
        << state.dump();
    EXPECT_NE(log.find(" managed content metadata: " + text + "\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(text, f.text);
    EXPECT_EQ(log.find("managed content metadata"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("play ticket"), std::string::npos) << log;
  EXPECT_TRUE(service_->issued_tickets().empty());
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_TRUE(lock_is_free(home_.app_dir() / "launch.lock"));
  service_->clear_faults();
  service_->clear_routes();
  d.finish();

  if (*f.after_restart != '\0') {
    DriverRun& again = start();
    const json resumed = answer_ok(again.call("initialize {}"));
    EXPECT_EQ(tag_of(resumed, "authentication"), f.after_restart) << resumed.dump();
    again.finish();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, PlayReleaseFetchTest,
    ::testing::Values(
        FetchFailure{"SessionRejectedAtTheFirstFetch", "", Refusal::Unauthorized,
                     "session expired; sign in again", "signedOut", "signedOut", "signedOut"},
        FetchFailure{"ReleaseAbsentAtTheFirstFetch", "", Refusal::Absent,
                     "the required signed client release is unavailable", "maintenance", "signedIn",
                     ""},
        FetchFailure{"PasswordResetAtTheSecondFetch", "after-scan", Refusal::PasswordReset,
                     "You must reset your password before you can play.", "passwordResetRequired",
                     "passwordResetRequired", "signedOut"},
        FetchFailure{"SessionRejectedAtTheThirdFetch", "after-preparation", Refusal::Unauthorized,
                     "session expired; sign in again", "signedOut", "signedOut", ""},
        FetchFailure{"ServiceUnavailableAtTheThirdFetch", "after-preparation", Refusal::Unavailable,
                     "", "maintenance", "signedIn", "signedIn"}),
    [](const ::testing::TestParamInfo<FetchFailure>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qelvo::testing
