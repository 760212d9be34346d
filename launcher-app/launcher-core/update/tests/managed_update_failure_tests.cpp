// The managed update's failures that end a run before or after the installation: a failed fetch of
// the signed release (before the assessment and in the final verification) in each of its three
// outcomes, a blob download that fails for good, recovery refusing before anything else, and the
// client checks (executable, launch.lock while the game runs, the pre-install assessment, the final
// scan and the final assessment), each with its text and the state transition it leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flow_support.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/managed_update.hpp"
#include "platform/tests/named_process.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using files::TargetId;
using Kind = ManagedUpdateError::Kind;

constexpr char kManifestRoute[] = "/content/manifest";
constexpr char kGameRunning[] =
    "Velmoran is already running; close it before updating or launching again";
constexpr std::uint64_t kInstalled = 94;  // the milestone after installation and recovery

std::size_t asset_gets(FlowScene& s) {
  std::size_t n = 0;
  for (const auto& r : s.service().requests()) n += r.path.starts_with("/content/assets/") ? 1 : 0;
  return n;
}

// Runs `act` once, right after the milestone `value` was sent (0: before the run starts).
void at_milestone(FlowScene& s, std::uint64_t value, std::function<void()> act) {
  if (value == 0) {
    act();
    return;
  }
  s.host().on_progress = [value, act = std::move(act),
                          done = false](const ProgressRecord& r) mutable {
    if (!done && r.kind == "milestone" && r.completed == value) {
      done = true;
      act();
    }
  };
}

// The target replaced by a link to a copy of itself (the same bytes, but not a plain file).
std::string link_target(FlowScene& s, TargetId t) {
  const std::string path = s.client().path(t);
  const std::string copy = s.client().data() + "/linked-target";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  fs::remove(path);
  EXPECT_EQ(::symlink(copy.c_str(), path.c_str()), 0);
  return fs::canonical(s.client().client()).string() + "/" + assessment::testing::target_file(t);
}

void append_to_executable(FlowScene& s) {
  const std::string exe = s.client().client() + "/bin32/velmoran.exe";
  write_file(exe, read_file(exe) + "x");
}

// How the service refuses the signed release, and what the run's handler must make of it.
struct ReleaseRefusal {
  const char* name;
  std::function<void(test_service::TestService&)> refuse;
  enum class Outcome { SignedOut, PasswordReset, Maintenance } outcome;
  const char* text;        // exact, or empty for the API's unavailable text (checked via the log)
  const char* transition;  // for Maintenance: "enter_maintenance:retry" or ":no-retry"
};

std::vector<ReleaseRefusal> release_refusals() {
  using O = ReleaseRefusal::Outcome;
  auto status = [](int code) {
    return [code](test_service::TestService& service) {
      test_service::Fault fault;
      fault.status = code;
      service.fault("GET", kManifestRoute, fault);
    };
  };
  return {
      {"401", status(401), O::SignedOut, "session expired; sign in again", ""},
      {"403 password reset",
       [](test_service::TestService& service) {
         service.script("GET", kManifestRoute,
                        test_service::Answer::json(403, R"({"error":"password_reset_required"})"));
       },
       O::PasswordReset, "You must reset your password before you can play.", ""},
      {"503", status(503), O::Maintenance, "", "enter_maintenance:retry"},
      {"404", status(404), O::Maintenance, "the required signed client release is unavailable",
       "enter_maintenance:no-retry"},
  };
}

// A failed fetch of the signed release, before the assessment (step 6) and in the final
// verification (step 17): a rejected session signs out and forgets the retained session, a
// password reset runs its clean-up, anything else is logged under "managed content metadata" and
// enters maintenance (automatic retry only when the service is unavailable). Nothing is
// downloaded after a failed first fetch; after a failed final fetch the client stays installed
// without the ready verdict or the notification. launch.lock is free afterwards.
TEST(ManagedUpdateFailures, AFailedReleaseFetchIsSettledByItsHandler) {
  for (const std::uint64_t when : {std::uint64_t{0}, kInstalled}) {
    for (const ReleaseRefusal& c : release_refusals()) {
      SCOPED_TRACE(std::string(c.name) +
                   (when == 0 ? " at the first fetch" : " at the final fetch"));
      FlowScene s;
      s.serve(world().a1);
      at_milestone(s, when, [&s, &c] { c.refuse(s.service()); });
      auto r = run_managed_update(s.host(), s.env());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Release);
      const std::string text = r.error().text();
      if (*c.text != '\0') {
        EXPECT_EQ(text, c.text);
      }
      FakeHost& host = s.host();
      const std::string log = s.error_log();
      switch (c.outcome) {
        case ReleaseRefusal::Outcome::SignedOut:
          EXPECT_TRUE(host.saw("clear_held_access_token"));
          EXPECT_EQ(host.transitions.back(), "reset_to_signed_out");
          EXPECT_FALSE(host.state.signed_in);
          EXPECT_EQ(host.forgets, 1);
          EXPECT_EQ(host.password_cleanups, 0);
          EXPECT_EQ(log.find("managed content metadata"), std::string::npos) << log;
          break;
        case ReleaseRefusal::Outcome::PasswordReset:
          EXPECT_EQ(host.password_cleanups, 1);
          EXPECT_EQ(host.transitions.back(), "password_reset_cleanup");
          EXPECT_EQ(host.forgets, 0);
          EXPECT_EQ(log.find("managed content metadata"), std::string::npos) << log;
          break;
        case ReleaseRefusal::Outcome::Maintenance:
          EXPECT_FALSE(text.empty());
          EXPECT_EQ(host.transitions.back(), c.transition);
          EXPECT_EQ(host.state.maintenance.value_or(""), text);
          EXPECT_TRUE(host.state.signed_in);
          EXPECT_EQ(host.forgets + host.password_cleanups, 0);
          EXPECT_NE(log.find(" managed content metadata: " + text + "\n"), std::string::npos)
              << log;
          break;
      }
      EXPECT_FALSE(host.saw("abandon_managed_update"));
      EXPECT_FALSE(host.saw("clear_client_contract"));
      EXPECT_TRUE(host.notifications.empty());
      EXPECT_FALSE(s.marker_present());
      EXPECT_TRUE(locks::take_launch_lock(s.env().data_dir));
      if (when == 0) {
        EXPECT_EQ(asset_gets(s), 0u);
        EXPECT_FALSE(host.saw("begin_managed_update"));
        EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
                  read_file(world().pristine_client + "/game_pak"));
      } else {
        EXPECT_TRUE(s.client_is(world().a1));
        EXPECT_FALSE(host.saw("apply_assessment:ready:1"));
      }
    }
  }
}

// A blob download that fails for a reason other than the session or a temporary outage: one GET
// only (no retry), the text logged under "managed client download", the update abandoned (not
// maintenance), nothing installed.
TEST(ManagedUpdateFailures, ADownloadFailureThatIsNotTemporaryAbandonsTheUpdate) {
  struct Case {
    const char* name;
    std::function<void(FlowScene&)> refuse;
    std::string text;
  };
  const std::string first = world().a1.release.artifacts.front().representation.blob.sha256;
  const std::vector<Case> cases = {
      {"404",
       [](FlowScene& s) {
         test_service::Fault fault;
         fault.status = 404;
         s.service().fault("GET", "/content/assets/*", fault);
       },
       "launcher content asset returned HTTP 404 Not Found"},
      {"bytes without the blob's headers",
       [&first](FlowScene& s) {
         s.service().script(
             "GET", "/content/assets/" + first,
             test_service::Answer::bytes("not the blob", "application/octet-stream"));
       },
       "launcher content asset headers are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowScene s;
    s.serve(world().a1);
    c.refuse(s);
    auto r = run_managed_update(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Download);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(asset_gets(s), 1u);
    EXPECT_EQ(s.host().transitions.back(), "abandon_managed_update");
    EXPECT_FALSE(s.host().state.maintenance);
    EXPECT_TRUE(s.host().state.signed_in);
    EXPECT_FALSE(s.host().state.activity);
    EXPECT_NE(s.error_log().find(" managed client download: " + c.text + "\n"), std::string::npos)
        << s.error_log();
    EXPECT_FALSE(s.marker_present());
    EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
              read_file(world().pristine_client + "/game_pak"));
    EXPECT_TRUE(locks::take_launch_lock(s.env().data_dir));
  }
}

// Recovery of an interrupted install that cannot finish ends the run at once with recovery's text:
// no guard, session refresh or request follows, and only recovery's own transitions happen.
TEST(ManagedUpdateFailures, RecoveryFailingFirstEndsTheRunWithItsText) {
  FlowScene s;
  s.serve(world().a1);
  // The marker of A1 over the pristine client, with no stage beside any target.
  auto written = install::write_install_marker(world().a1.release, s.client().client());
  ASSERT_TRUE(written) << written.error().text();
  s.client().accept({&world().a1.release});
  s.service().clear_requests();
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Recovery);
  const std::string marker =
      fs::canonical(s.client().client()).string() + "/" + std::string(install::kInstallMarkerName);
  EXPECT_TRUE(r.error().text().starts_with(
      "client update stopped after installation began; marker " + marker + ": "))
      << r.error().text();
  EXPECT_EQ(s.host().refreshes, 0);
  EXPECT_TRUE(s.service().requests().empty());
  EXPECT_EQ(s.host().transitions,
            (std::vector<std::string>{"begin_client_recovery", "require_client_recovery"}));
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_TRUE(s.marker_present());
}

// The client checks of the run, each refusing at its step: the step's text passes through
// unchanged, and the contract is cleared (or, after the installation, the update abandoned for
// launch.lock). No notification, and launch.lock free again once the game has ended.
TEST(ManagedUpdateFailures, ClientChecksRefuseAtTheirStep) {
  // Makes the change (`start_game` starts a process named velmoran.exe that runs until the case
  // ends); gives the expected text, or its beginning when the case says `prefix`.
  using Change = std::function<std::string(FlowScene&, const std::function<void()>& start_game)>;
  struct Case {
    const char* name;
    std::uint64_t milestone;  // the change happens right after it (0: before the run)
    Change change;
    bool prefix;
    Kind kind;
    int refreshes;
    std::string last_transition;
  };
  const Change game_runs = [](FlowScene&, const std::function<void()>& start_game) {
    start_game();
    return std::string(kGameRunning);
  };
  const Change linked_target = [](FlowScene& s, const std::function<void()>&) {
    return "client update storage failed: launcher content path is redirected or unsafe: " +
           link_target(s, TargetId::CrySystem);
  };
  const std::vector<Case> cases = {
      {"executable check", 0,
       [](FlowScene& s, const std::function<void()>&) {
         append_to_executable(s);
         return std::string("the selected Velmoran executable is not ");
       },
       true, Kind::Launch, 0, "clear_client_contract"},
      {"launch.lock while the game runs", 0, game_runs, false, Kind::Launch, 1,
       "clear_client_contract"},
      {"pre-install assessment", 0, linked_target, false, Kind::Assessment, 1,
       "clear_client_contract"},
      {"launch.lock of the final scan while the game runs", kInstalled, game_runs, false,
       Kind::Launch, 2, "abandon_managed_update"},
      {"final scan", kInstalled, linked_target, false, Kind::Assessment, 2,
       "clear_client_contract"},
      // The scan finds a changed target; the assessment after it stops at the executable check.
      {"final assessment", kInstalled,
       [](FlowScene& s, const std::function<void()>&) {
         s.client().modify_target(TargetId::CrySystem);
         append_to_executable(s);
         return std::string("the selected Velmoran executable is not ");
       },
       true, Kind::Assessment, 2, "clear_client_contract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qelvo::testing::TempDir game_dir;
    std::optional<qelvo::testing::NamedSleeper> game;
    const std::function<void()> start_game = [&] {
      game.emplace(game_dir, "velmoran.exe");
      EXPECT_GT(game->pid(), 0);
    };
    FlowScene s;
    s.serve(world().a1);
    std::string text;
    at_milestone(s, c.milestone, [&] { text = c.change(s, start_game); });
    auto r = run_managed_update(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    if (c.prefix) {
      EXPECT_TRUE(r.error().text().starts_with(text)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), text);
    }
    FakeHost& host = s.host();
    EXPECT_EQ(host.refreshes, c.refreshes);
    ASSERT_FALSE(host.transitions.empty());
    EXPECT_EQ(host.transitions.back(), c.last_transition);
    EXPECT_FALSE(host.saw("apply_assessment:ready:1"));
    EXPECT_TRUE(host.notifications.empty());
    EXPECT_FALSE(host.state.activity);
    EXPECT_FALSE(s.marker_present());
    EXPECT_EQ(s.error_log(), "");
    if (c.milestone == 0) {
      EXPECT_EQ(asset_gets(s), 0u);
      EXPECT_FALSE(host.saw("begin_managed_update"));
    }
    game.reset();
    EXPECT_TRUE(locks::take_launch_lock(s.env().data_dir));
  }
}

}  // namespace
}  // namespace qelvo::update
