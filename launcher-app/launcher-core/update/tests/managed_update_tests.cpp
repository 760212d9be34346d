// The managed update and repair flow against the local service serving release-builder releases:
// every game archive route to ready, the milestones, the refusals, the service's failures during
// the downloads and a release published while the update runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "flow_support.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using files::TargetId;
using Kind = ManagedUpdateError::Kind;

std::vector<std::uint64_t> full_run_milestones() { return {14, 16, 94, 99, 100}; }

std::size_t asset_gets(FlowScene& s) {
  std::size_t n = 0;
  for (const auto& r : s.service().requests()) n += r.path.starts_with("/content/assets/") ? 1 : 0;
  return n;
}

TEST(ManagedUpdate, UpdateFromThePreviousReleaseUsesTheDirectUpdate) {
  FlowScene s;
  s.serve(world().a1);
  auto first = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(s.client_is(world().a1));
  s.host().transitions.clear();
  s.host().notifications.clear();
  s.host().progress.clear();
  s.service().clear_requests();

  s.serve(world().a2);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->installed);
  EXPECT_FALSE(r->is_repair);
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_FALSE(s.marker_present());
  EXPECT_EQ(s.host().milestones(), full_run_milestones());
  EXPECT_EQ(s.host().notifications, std::vector<bool>{false});
  EXPECT_TRUE(s.host().saw("apply_assessment:updateAvailable:2"));
  EXPECT_TRUE(s.host().saw("begin_managed_update"));
  EXPECT_EQ(s.host().transitions.back(), "apply_assessment:ready:2");
  EXPECT_EQ(s.host().state.disposition.value_or(""), "ready");
  // The game archive came from the direct update's blob.
  const auto& direct = world().a2.release.directGamePakUpdates.at(0);
  EXPECT_EQ(s.service().requests_to("GET", "/content/assets/" + direct.blob.sha256).size(), 1u);
  EXPECT_TRUE(exists(s.env().receipt_path));
}

TEST(ManagedUpdate, UpdateFromThePristineClientKeepsTheRepairSource) {
  FlowScene s;
  s.serve(world().a1);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_TRUE(exists(s.repair_source_path()));
  EXPECT_EQ(s.host().milestones(), full_run_milestones());
}

TEST(ManagedUpdate, RepairOfADamagedFile) {
  FlowScene s;
  s.client().use_client(world().a2.dir + "/final");
  s.client().modify_target(TargetId::CrySystem);
  s.serve(world().a2);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_repair);
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_EQ(s.host().notifications, std::vector<bool>{true});
  EXPECT_EQ(s.host().milestones(), full_run_milestones());
}

TEST(ManagedUpdate, RepairOfAMissingGameArchiveFromTheRepairSource) {
  FlowScene s;
  s.client().use_client(world().a2.dir + "/final");
  s.client().remove_target(TargetId::GamePak);
  s.client().write_repair_source();
  s.serve(world().a2);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_repair);
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_TRUE(exists(s.repair_source_path()));
}

TEST(ManagedUpdate, RepairOverThePristineArchiveWritesTheRepairSource) {
  FlowScene s;
  s.client().use_client(world().a2.dir + "/final");
  s.client().take_target(TargetId::GamePak, world().pristine_client);
  s.client().modify_target(TargetId::ClientCompact);
  s.serve(world().a2);
  ASSERT_FALSE(exists(s.repair_source_path()));
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_repair);
  EXPECT_TRUE(s.client_is(world().a2));
  EXPECT_TRUE(exists(s.repair_source_path()));
}

TEST(ManagedUpdate, MissingGameArchiveWithoutRepairSourceIsUnsupported) {
  FlowScene s;
  s.client().use_client(world().a2.dir + "/final");
  s.client().remove_target(TargetId::GamePak);
  s.serve(world().a2);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the selected client is not safely updateable or repairable");
  EXPECT_EQ(s.host().state.disposition.value_or(""), "unsupportedFiles");
  EXPECT_EQ(asset_gets(s), 0u);
}

TEST(ManagedUpdate, ReadyClientEndsAtOnce) {
  FlowScene s;
  s.client().use_client(world().a2.dir + "/final");
  s.serve(world().a2);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->installed);
  EXPECT_EQ(s.host().milestones(), (std::vector<std::uint64_t>{14, 99, 100}));
  EXPECT_TRUE(s.host().notifications.empty());
  EXPECT_EQ(asset_gets(s), 0u);
  EXPECT_EQ(s.host().state.disposition.value_or(""), "ready");
}

TEST(ManagedUpdate, ReleasePublishedMidRunDoesNotConverge) {
  FlowScene s;
  s.serve(world().a1);
  s.host().on_progress = [&s](const ProgressRecord& r) {
    if (r.kind == "milestone" && r.completed == 16) s.serve(world().a2);
  };
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotConverged);
  EXPECT_EQ(r.error().text(),
            "the desired signed release changed or the managed install did not converge; retry");
  EXPECT_TRUE(s.client_is(world().a1));  // the installed release stays complete
  EXPECT_EQ(s.host().transitions.back(), "apply_assessment:updateAvailable:2");
  EXPECT_FALSE(s.marker_present());
}

TEST(ManagedUpdate, RejectedSessionDuringDownloadSignsOut) {
  FlowScene s;
  s.serve(world().a1);
  test_service::Fault fault;
  fault.status = 401;
  s.service().fault("GET", "/content/assets/*", fault);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "session expired; sign in again");
  EXPECT_TRUE(s.host().saw("clear_held_access_token"));
  EXPECT_TRUE(s.host().saw("reset_to_signed_out"));
  EXPECT_EQ(s.host().forgets, 1);
  EXPECT_FALSE(s.marker_present());
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
            read_file(world().pristine_client + "/game_pak"));
}

TEST(ManagedUpdate, PasswordResetDuringDownload) {
  FlowScene s;
  s.serve(world().a1);
  const std::string first = world().a1.release.artifacts.front().representation.blob.sha256;
  s.service().script("GET", "/content/assets/" + first,
                     test_service::Answer::json(403, R"({"error":"password_reset_required"})"));
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "You must reset your password before you can play.");
  EXPECT_EQ(s.host().password_cleanups, 1);
}

TEST(ManagedUpdate, ServerErrorsDuringDownloadEnterMaintenance) {
  FlowScene s;
  s.serve(world().a1);
  test_service::Fault fault;
  fault.status = 503;
  s.service().fault("GET", "/content/assets/*", fault);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "client data download is temporarily unavailable: asset endpoint returned HTTP 503 "
            "Service Unavailable; GET attempts: 2");
  EXPECT_TRUE(s.host().saw("enter_maintenance:no-retry"));
  EXPECT_NE(s.error_log().find(" managed client download: client data download is temporarily"),
            std::string::npos);
  EXPECT_FALSE(s.marker_present());
}

TEST(ManagedUpdate, InterruptedDownloadResumesInTheNextRun) {
  FlowScene s;
  s.serve(world().a1);
  test_service::Fault cut;
  cut.cut_after = 3000;
  s.service().fault("GET", "/content/assets/*", cut);
  auto first = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::Download);
  s.service().clear_faults();
  s.service().clear_requests();
  s.host().state.activity = false;
  s.host().state.maintenance.reset();
  auto second = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(s.client_is(world().a1));
  bool ranged = false;
  for (const auto& req : s.service().requests()) {
    if (req.path.starts_with("/content/assets/") && req.header("Range")) ranged = true;
  }
  EXPECT_TRUE(ranged);
}

TEST(ManagedUpdate, FailedPreparationLeavesTheClientAsItWas) {
  FlowScene s;
  s.serve(world().a1);
  // A folder where game_pak's stage must go: preparation cannot clear it.
  fs::create_directories(s.client().client() + "/.game_pak.qelvo-v2-" +
                         world().a1.release.manifestSha256 + "-stage");
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Installation);
  EXPECT_TRUE(r.error().text().starts_with(
      "bundle preparation failed: client update storage failed: launcher content path is "
      "redirected or unsafe: "))
      << r.error().text();
  EXPECT_TRUE(s.host().saw("abandon_managed_update"));
  EXPECT_FALSE(s.marker_present());
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
            read_file(world().pristine_client + "/game_pak"));
}

TEST(ManagedUpdate, Guards) {
  struct Case {
    std::function<void(FakeState&)> set;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](FakeState& st) { st.password_reset = true; },
       "You must reset your password before you can play."},
      {[](FakeState& st) { st.activity = true; },
       "refresh is unavailable while a client operation is active"},
      {[](FakeState& st) { st.client_root.reset(); }, "choose the Velmoran client directory first"},
      {[](FakeState& st) { st.username.reset(); }, "sign in again"},
  };
  for (const Case& c : cases) {
    FlowScene s;
    s.serve(world().a1);
    c.set(s.host().state);
    auto r = run_managed_update(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(s.host().refreshes, 0);
  }
}

TEST(ManagedUpdate, SelectionChangedBeforeVerification) {
  FlowScene s;
  s.serve(world().a1);
  // Recovery reads the selection (one step), the guards a second; the third step is the selection
  // check after the executable check, and the folder changes just before it.
  int seen = 0;
  std::function<void(FakeState&)> bump = [&](FakeState& st) {
    if (++seen == 3) {
      st.generation += 1;
      return;
    }
    s.host().before_step = bump;
  };
  s.host().before_step = bump;
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the selected client changed before managed verification");
  EXPECT_TRUE(s.host().saw("clear_client_contract"));
  EXPECT_EQ(s.host().refreshes, 0);
}

}  // namespace
}  // namespace qelvo::update

namespace qelvo::update {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS
TEST(ManagedUpdate, InstallationFailureAfterTheMarkerIsRecoveredInTheSameRun) {
  FlowScene s;
  s.serve(world().a1);
  ::setenv("QELVO_UPDATE_FAULT_AFTER_MARKER", "1:eio", 1);
  auto r = run_managed_update(s.host(), s.env());
  ::unsetenv("QELVO_UPDATE_FAULT_AFTER_MARKER");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ManagedUpdateError::Kind::Installation) << r.error().text();
  // Recovery ran right after the job and finished the install from the stages.
  EXPECT_TRUE(s.host().saw("begin_client_recovery"));
  EXPECT_TRUE(s.host().saw("end_client_recovery"));
  EXPECT_EQ(s.host().transitions.back(), "abandon_managed_update");
  EXPECT_FALSE(s.marker_present());
  EXPECT_TRUE(s.client_is(world().a1));
}
#endif

using files::TargetId;
using Kind = ManagedUpdateError::Kind;

// True when every name of `wanted` appears in `seen` in this order (others may stand between).
[[maybe_unused]] bool in_order(const std::vector<std::string>& seen,
                               const std::vector<std::string>& wanted) {
  auto at = seen.begin();
  for (const auto& name : wanted) {
    at = std::find(at, seen.end(), name);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

// The folder is chosen again right after each long step (the pre-install assessment, the
// installation, the final scan): the run ends with that step's text and the state it leaves, the
// completion notification is not shown and launch.lock is free again.
TEST(ManagedUpdate, SelectionChangedAfterEachLongStep) {
  struct Case {
    std::uint64_t milestone;  // the selection changes right after this milestone
    std::string text;
    std::string last_transition;
    bool installed;
  };
  const Case cases[] = {
      {14, "the selected client changed during managed verification", "clear_client_contract",
       false},
      {94, "the selected client changed during managed installation", "abandon_managed_update",
       true},
      {99, "the selected client changed during final verification", "clear_client_contract", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlowScene s;
    s.serve(world().a1);
    FakeHost& host = s.host();
    host.on_progress = [&host, &c](const ProgressRecord& r) {
      if (r.kind == "milestone" && r.completed == c.milestone) {
        host.change_selection_at_step = host.step_count + 1;
      }
    };
    auto r = run_managed_update(host, s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    ASSERT_FALSE(host.transitions.empty());
    EXPECT_EQ(host.transitions.back(), c.last_transition);
    EXPECT_EQ(host.saw("begin_managed_update"), c.milestone != 14);
    EXPECT_FALSE(host.saw("apply_assessment:ready:1"));
    EXPECT_EQ(bool(s.client_is(world().a1)), c.installed);
    EXPECT_FALSE(s.marker_present());
    EXPECT_TRUE(host.notifications.empty());
    EXPECT_TRUE(locks::take_launch_lock(s.env().data_dir));
  }
}

#ifdef QELVO_TEST_HOOKS
// A plan that selects one managed target twice: the run stops after the second download of it,
// before anything is installed.
TEST(ManagedUpdate, ADuplicateManagedTargetStopsBeforeTheInstallation) {
  FlowScene s;
  s.serve(world().a1);
  ::setenv("QELVO_UPDATE_REPEAT_PLAN_ENTRY", "1", 1);
  auto r = run_managed_update(s.host(), s.env());
  ::unsetenv("QELVO_UPDATE_REPEAT_PLAN_ENTRY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "signed release selected a duplicate managed target");
  EXPECT_EQ(s.host().transitions.back(), "abandon_managed_update");
  EXPECT_FALSE(s.marker_present());
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
            read_file(world().pristine_client + "/game_pak"));
}
#endif

#ifdef QELVO_TEST_HOOKS
// The installation fails after its marker was written and the recovery after it fails as well
// (the marker changes while recovery reads it): both texts, joined, and recovery stays required.
TEST(ManagedUpdate, InstallationAndRecoveryFailingTogether) {
  FlowScene s;
  s.serve(world().a1);
  // Marker reads: the read-back after writing (1), then recovery's (2), during which it changes.
  MarkerReads reads([](int n, const std::string& path) {
    if (n == 2) write_file(path, "damaged\n");
  });
  ::setenv("QELVO_UPDATE_FAULT_AFTER_MARKER", "1:eio", 1);
  auto r = run_managed_update(s.host(), s.env());
  ::unsetenv("QELVO_UPDATE_FAULT_AFTER_MARKER");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InstallationAndRecovery);
  const std::string text = r.error().text();
  const std::string joint = " ; managed recovery also failed: ";
  const auto at = text.find(joint);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, at).starts_with("client update ")) << text;
  EXPECT_EQ(text.substr(at + joint.size()),
            "client update storage failed: launcher content file changed while it was read: " +
                fs::canonical(s.client().client()).string() + "/" +
                std::string(install::kInstallMarkerName));
  EXPECT_TRUE(s.host().state.recovery_required);
  EXPECT_TRUE(s.marker_present());
  EXPECT_FALSE(s.host().saw("abandon_managed_update"));
}
#endif

#ifdef QELVO_TEST_HOOKS
// The installation verified every target but could not remove its marker (other bytes were there
// when it compared): recovery is required with a pending record, the recovery that follows at
// once removes the marker, and the run goes on to the final verification and succeeds.
TEST(ManagedUpdate, AMarkerLeftByTheInstallationIsRecoveredInTheSameRun) {
  FlowScene s;
  s.serve(world().a1);
  FakeHost& host = s.host();
  // Marker reads: the read-back (1), then the removal's comparison (2), which the marker's change
  // makes fail; the marker is as written again by the time the run next looks at the state.
  MarkerReads reads([&host](int n, const std::string& path) {
    if (n != 2) return;
    const std::string written = read_file(path);
    write_file(path, "other\n");
    host.before_step = [path, written](FakeState&) { write_file(path, written); };
  });
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->installed);
  EXPECT_TRUE(in_order(
      s.host().transitions,
      {"begin_managed_update", "set_pending", "require_client_recovery", "begin_client_recovery",
       "clear_pending", "end_client_recovery", "apply_assessment:ready:1"}))
      << ::testing::PrintToString(s.host().transitions);
  EXPECT_FALSE(s.host().state.pending);
  EXPECT_FALSE(s.host().state.recovery_required);
  EXPECT_FALSE(s.marker_present());
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_EQ(s.host().notifications.size(), 1u);
}
#endif

}  // namespace
}  // namespace qelvo::update
