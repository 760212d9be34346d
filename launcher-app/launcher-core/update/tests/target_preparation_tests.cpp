// Target preparation as one job: its refusals before anything changes, the reuse of a complete
// game archive stage, the restore route (also after a failure behind the rebuild), a client that
// needs no install at all, the free-space check of the small targets' stage copies, and a stop
// asked for in each of its long steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "flow_support.hpp"
#include "progress_log.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/target_preparation.hpp"
#include "platform/os/error.hpp"
#include "platform/tests/folder_events.hpp"
#include "platform/tests/small_volume.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using qelvo::testing::SmallVolume;
using qelvo::testing::free_bytes;
using qelvo::testing::reserve_bytes;
using files::TargetId;

TargetPreparationRequest request_for(FlowScene& s, const BuiltRelease& release, ProgressLog& p) {
  TargetPreparationRequest rq;
  rq.release = release.release;
  rq.client_root = s.client().client();
  rq.repair_source_root = s.client().data();
  rq.receipt_path = s.env().receipt_path;
  rq.progress = p.sink();
  for (const auto& a : release.release.artifacts) {
    const auto& blob = a.representation.blob;
    rq.blobs[a.targetId] = install::VerifiedBlob{release.dir + "/blobs/" + blob.sha256, blob};
  }
  auto lock = locks::take_launch_lock(s.client().data());
  EXPECT_TRUE(lock);
  if (lock) rq.launch_lock = std::move(lock.value());
  rq.checks = &assessment::verification_checks();
  return rq;
}

TEST(TargetPreparation, AnyMarkerStopsItFirst) {
  FlowScene s;
  ProgressLog p;
  write_file(s.client().client() + "/" + std::string(install::kInstallMarkerName), "{}\n");
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(preparation_error_text(r.error()),
            "an interrupted client update must recover before preparing another release");
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)),
            read_file(world().pristine_client + "/game_pak"));
  // launch.lock was released with the job.
  EXPECT_TRUE(locks::take_launch_lock(s.client().data()));
}

// A client root whose marker path is longer than any path the system takes (PATH_MAX) while the
// root and its folders are not: looking at the marker there fails with ENAMETOOLONG.
std::string client_root_with_unreachable_marker(const std::string& base) {
  // Room for "/game/db", none for "/.qelvo-v2-installing.json".
  constexpr std::size_t kLength = PATH_MAX - 20;
  std::string root = fs::canonical(base).string();
  while (root.size() + 1 < kLength) {
    root += "/" + std::string(std::min<std::size_t>(100, kLength - root.size() - 1), 'd');
  }
  fs::create_directories(root + "/bin32");
  fs::create_directories(root + "/game/db");
  return root;
}

// What the job's first look finds at the marker path decides whether it starts: nothing lets it
// run; a plain file, whatever it holds, is an interrupted update; a folder or a link (to a file or
// nowhere) is an unsafe path and a failed look an I/O failure, both storage errors of the bundle.
// A refused job reports no progress, changes nothing and lets launch.lock go; an object at the
// marker path still means recovery to the assessment.
TEST(TargetPreparation, WhatIsAtTheMarkerPathDecidesTheStart) {
  struct Case {
    const char* what;
    // Arranges the case; answers the expected error text, empty when the job runs through.
    std::function<std::string(FlowScene&, TargetPreparationRequest&)> arrange;
    bool recovery_required;  // what the assessment's look says afterwards
  };
  const auto marker_of = [](FlowScene& s) {
    return fs::canonical(s.client().client()).string() + "/" +
           std::string(install::kInstallMarkerName);
  };
  const std::string unsafe =
      "bundle preparation failed: client update storage failed: launcher content path is "
      "redirected or unsafe: ";
  const std::vector<Case> cases = {
      {"nothing", [](FlowScene&, TargetPreparationRequest&) { return std::string(); }, false},
      {"a plain file",
       [&](FlowScene& s, TargetPreparationRequest&) {
         write_file(marker_of(s), "{}\n");
         return std::string(
             "an interrupted client update must recover before preparing another release");
       },
       true},
      {"a folder",
       [&](FlowScene& s, TargetPreparationRequest&) {
         fs::create_directory(marker_of(s));
         return unsafe + marker_of(s);
       },
       true},
      {"a link to a file",
       [&](FlowScene& s, TargetPreparationRequest&) {
         write_file(s.client().data() + "/elsewhere.json", "{}\n");
         fs::create_symlink(s.client().data() + "/elsewhere.json", marker_of(s));
         return unsafe + marker_of(s);
       },
       true},
      {"a link to nowhere",
       [&](FlowScene& s, TargetPreparationRequest&) {
         fs::create_symlink(s.client().data() + "/nowhere", marker_of(s));
         return unsafe + marker_of(s);
       },
       true},
      {"a look that fails",
       [](FlowScene& s, TargetPreparationRequest& rq) {
         rq.client_root = client_root_with_unreachable_marker(s.client().data());
         EXPECT_GE(rq.client_root.size() + 1 + install::kInstallMarkerName.size(),
                   std::size_t{PATH_MAX});
         return "bundle preparation failed: client update storage failed: launcher content I/O "
                "failed: " +
                platform::OsError::of(ENAMETOOLONG).text();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlowScene s;
    ProgressLog p;
    s.client().use_client(world().a1.dir + "/final");
    TargetPreparationRequest rq = request_for(s, world().a1, p);
    const std::string expected = c.arrange(s, rq);
    auto r = prepare_managed_targets(std::move(rq));
    if (expected.empty()) {
      ASSERT_TRUE(r) << preparation_error_text(r.error());
      EXPECT_TRUE(exists(s.env().receipt_path));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(preparation_error_text(r.error()), expected);
      EXPECT_EQ(p.operations, std::vector<std::string>{});
      EXPECT_FALSE(exists(s.env().receipt_path));
    }
    EXPECT_TRUE(s.client_is(world().a1));
    EXPECT_TRUE(locks::take_launch_lock(s.client().data()));
    auto look = install::ensure_no_install_marker(s.client().client());
    EXPECT_EQ(!look, c.recovery_required);
    if (!look) EXPECT_EQ(look.error().kind, install::UnfinishedInstall::Kind::RecoveryRequired);
  }
}

// The journal looks for the marker again before the small targets' stage copies: an object put at
// the marker path after the job's first look (at the job's first progress report, while game_pak is
// identified) ends the job there, a plain file as an unfinished update and a folder as an unsafe
// path, with nothing changed.
TEST(TargetPreparation, TheJournalLooksForTheMarkerAgain) {
  struct Case {
    const char* what;
    bool folder;
  };
  for (const Case c : {Case{"a plain file", false}, Case{"a folder", true}}) {
    SCOPED_TRACE(c.what);
    FlowScene s;
    ProgressLog p;
    s.client().use_client(world().a1.dir + "/final");
    const std::string marker = fs::canonical(s.client().client()).string() + "/" +
                               std::string(install::kInstallMarkerName);
    TargetPreparationRequest rq = request_for(s, world().a1, p);
    bool planted = false;
    rq.progress = [&, log = p.sink()](std::string_view op, std::string_view t, std::uint64_t done,
                                      std::uint64_t total) {
      log(op, t, done, total);
      if (planted) return;
      planted = true;
      if (c.folder) {
        fs::create_directory(marker);
      } else {
        write_file(marker, "{}\n");
      }
    };
    auto r = prepare_managed_targets(std::move(rq));
    EXPECT_TRUE(planted);
    ASSERT_FALSE(r);
    EXPECT_EQ(preparation_error_text(r.error()),
              c.folder ? "bundle preparation failed: client update storage failed: launcher "
                         "content path is redirected or unsafe: " +
                             marker
                       : "bundle preparation failed: an unfinished client update already exists: " +
                             marker);
    EXPECT_TRUE(s.client_is(world().a1));
    EXPECT_TRUE(locks::take_launch_lock(s.client().data()));
  }
}

TEST(TargetPreparation, FinalClientNeedsNoMarker) {
  FlowScene s;
  ProgressLog p;
  s.client().use_client(world().a1.dir + "/final");
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_TRUE(r) << preparation_error_text(r.error());
  EXPECT_FALSE(r->marker_cleanup_pending);
  EXPECT_FALSE(s.marker_present());
  EXPECT_TRUE(exists(s.env().receipt_path));
  EXPECT_TRUE(s.client_is(world().a1));
}

#ifdef QELVO_TEST_HOOKS
// Every target installed and verified, but the marker holds other bytes when the job comes to
// remove it: success with the clean-up pending, and the marker left for recovery.
TEST(TargetPreparation, AMarkerThatCannotBeRemovedLeavesTheCleanupPending) {
  FlowScene s;
  ProgressLog p;
  // Marker reads: the read-back after writing (1), then the removal's comparison (2).
  MarkerReads reads([](int n, const std::string& path) {
    if (n == 2) {
      std::string bytes = read_file(path);
      bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == '}' ? ']' : '}';
      write_file(path, bytes);
    }
  });
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_TRUE(r) << preparation_error_text(r.error());
  EXPECT_TRUE(r->marker_cleanup_pending);
  EXPECT_EQ(reads.count(), 2);
  EXPECT_TRUE(s.marker_present());
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_TRUE(locks::take_launch_lock(s.client().data()));
}
#endif

TEST(TargetPreparation, CompleteStageIsReusedNotRebuilt) {
  FlowScene s;
  ProgressLog p;
  const std::string stage = install::managed_stage_path(s.client().client(), TargetId::GamePak,
                                                        world().a1.release.manifestSha256);
  fs::copy_file(world().a1.dir + "/final/game_pak", stage);
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_TRUE(r) << preparation_error_text(r.error());
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_FALSE(p.saw("game-pak-reconstructing"));
  EXPECT_TRUE(exists(s.repair_source_path()));  // a pristine base still gets its repair source
}

TEST(TargetPreparation, UnrecognizedArchiveNeedsTheRepairSource) {
  FlowScene s;
  ProgressLog p;
  s.client().modify_target(TargetId::GamePak);
  const std::string before = read_file(s.client().path(TargetId::GamePak));
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(preparation_error_text(r.error()),
            "the pristine repair source is required and cannot be recreated from this client");
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)), before);

  s.client().write_repair_source();
  auto restored = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_TRUE(restored) << preparation_error_text(restored.error());
  EXPECT_TRUE(s.client_is(world().a1));
}

TEST(TargetPreparation, DamagedRepairSourceFailsBeforeTheArchiveIsRemoved) {
  FlowScene s;
  ProgressLog p;
  s.client().modify_target(TargetId::GamePak);
  const std::string before = read_file(s.client().path(TargetId::GamePak));
  s.client().write_repair_source("trailing");
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(preparation_error_text(r.error()),
            "repair-source preparation failed: launcher repair source has trailing or "
            "concatenated frame data");
  EXPECT_EQ(read_file(s.client().path(TargetId::GamePak)), before);
}

// On the restore route the job fails after game_pak's stage was rebuilt (a small target's blob is
// not at hand): the restored base is gone again, so game_pak is absent beside its complete stage.
// The next run takes that stage as it is, without restoring or rebuilding, and installs it. The
// modified archive and then the restored base are each held open until they have been compared
// with game_pak's path and removed: a driver that numbers its files anew once nothing holds them
// open (exFAT through FUSE) must not get the chance in between.
TEST(TargetPreparation, RestoreRouteFailingAfterTheRebuildFinishesFromTheStage) {
  FlowScene s;
  s.client().modify_target(TargetId::GamePak);
  s.client().write_repair_source();
  const std::string repair_before = read_file(s.repair_source_path());
  const std::string stage = install::managed_stage_path(s.client().client(), TargetId::GamePak,
                                                        world().a1.release.manifestSha256);
  ProgressLog p;
  TargetPreparationRequest rq = request_for(s, world().a1, p);
  rq.blobs.erase(TargetId::CrySystem);
  const fs::path game_pak = s.client().path(TargetId::GamePak);
  qelvo::testing::FolderEvents events(game_pak.parent_path().string());
  auto r = prepare_managed_targets(std::move(rq));
  ASSERT_FALSE(r);
  EXPECT_EQ(preparation_error_text(r.error()),
            "bundle preparation failed: required full file CrySystem is not available");
  EXPECT_TRUE(p.saw("game-pak-reconstructing"));
  EXPECT_FALSE(exists(s.client().path(TargetId::GamePak)));
  EXPECT_EQ(events.removals(game_pak.filename().string()), (std::vector<bool>{true, true}));
  EXPECT_EQ(read_file(stage), read_file(world().a1.dir + "/final/game_pak"));
  EXPECT_FALSE(s.marker_present());

  ProgressLog again;
  auto next = prepare_managed_targets(request_for(s, world().a1, again));
  ASSERT_TRUE(next) << preparation_error_text(next.error());
  EXPECT_FALSE(again.saw("repair-source-restoring"));
  EXPECT_FALSE(again.saw("game-pak-reconstructing"));
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_FALSE(exists(stage));
  EXPECT_FALSE(s.marker_present());
  EXPECT_EQ(read_file(s.repair_source_path()), repair_before);
}

struct HeadroomCase {
  const char* name;
  bool room_after_removal;  // the stale stage is what the copy lacks, or not enough even without it
};

// The client on a small volume: game_pak and two small targets final, one of them with a stale
// stage of this release beside it, and cry-system still to be copied. The free space is short of
// the copy until the stale stage is removed; the check asks again after removing it and either
// goes on or names the need and the free bytes as they are after the removal.
TEST(TargetPreparation, FreeSpaceIsAskedAgainAfterStaleStagesAreRemoved) {
  const HeadroomCase cases[] = {{"room after the removal", true}, {"still short", false}};
  const content_v2::VerifiedRelease& release = world().a1.release;
  const auto system =
      std::find_if(release.artifacts.begin(), release.artifacts.end(),
                   [](const content_v2::Artifact& a) { return a.targetId == TargetId::CrySystem; });
  ASSERT_NE(system, release.artifacts.end());
  const std::uint64_t need = system->final.size;
  constexpr std::uint64_t kPage = 4096;
  ASSERT_GT(need, kPage);
  for (const HeadroomCase& c : cases) {
    SCOPED_TRACE(c.name);
    FlowScene s;
    const std::string root = s.client().client();
    SmallVolume volume(root, 4u << 20);
    if (!volume.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    fs::copy(world().a1.dir + "/final", root, fs::copy_options::recursive);
    fs::copy_file(
        world().pristine_client + "/" + assessment::testing::target_file(TargetId::CrySystem),
        s.client().path(TargetId::CrySystem), fs::copy_options::overwrite_existing);
    const std::string system_before = read_file(s.client().path(TargetId::CrySystem));
    const std::string stale =
        install::managed_stage_path(root, TargetId::CryRenderD3d10, release.manifestSha256);
    if (c.room_after_removal) {
      reserve_bytes(stale, free_bytes(root) - kPage);
    } else {
      reserve_bytes(stale, kPage);
      reserve_bytes(root + "/filler", free_bytes(root));
    }
    ASSERT_LT(free_bytes(root), need);

    ProgressLog p;
    auto r = prepare_managed_targets(request_for(s, world().a1, p));
    EXPECT_FALSE(exists(stale));
    if (c.room_after_removal) {
      ASSERT_TRUE(r) << preparation_error_text(r.error());
      EXPECT_TRUE(s.client_is(world().a1));
      EXPECT_FALSE(s.marker_present());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(preparation_error_text(r.error()),
                "bundle preparation failed: not enough free disk space: need " +
                    std::to_string(need) + " bytes, have " + std::to_string(free_bytes(root)) +
                    " bytes");
      EXPECT_EQ(free_bytes(root), kPage);
      EXPECT_EQ(read_file(s.client().path(TargetId::CrySystem)), system_before);
      EXPECT_FALSE(s.marker_present());
    }
  }
}

// Names of the side files a stopped step must not leave behind: stages of the sparse rebuild and of
// the repair source, and the install marker.
std::vector<std::string> leftovers(const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".qelvo-sparse-stage") || name.ends_with(".qelvo-repair-stage") ||
          name == install::kInstallMarkerName) {
        found.push_back(e.path().string());
      }
    }
  }
  return found;
}

struct StopCase {
  const char* name;
  const char* client;   // "pristine", "modified" (with a repair source) or "final-small"
  const char* stop_at;  // the progress operation at which the stop is asked for
  const char* text;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopRequest : public ::testing::TestWithParam<StopCase> {};

// The stop is asked for when `stop_at` is first reported; the step that is running ends with its
// cancelled error, nothing half-made stays behind, no marker is written, and the next run brings
// the client to the release.
TEST_P(StopRequest, EndsTheRunningStepAndTheNextRunCompletes) {
  const StopCase& c = GetParam();
  FlowScene s;
  ProgressLog p;
  if (std::string_view(c.client) == "modified") {
    s.client().modify_target(TargetId::GamePak);
    s.client().write_repair_source();
  } else if (std::string_view(c.client) == "final-small") {
    s.client().use_client(world().a1.dir + "/final");
    s.client().take_target(TargetId::GamePak, world().pristine_client);
  }
  const std::string compact_before = read_file(s.client().path(TargetId::ClientCompact));
  TargetPreparationRequest rq = request_for(s, world().a1, p);
  install::CancelMark mark;
  rq.progress = install::ProgressSink(
      [&, at = std::string(c.stop_at)](std::string_view op, std::string_view t, std::uint64_t done,
                                       std::uint64_t total) {
        p.sink()(op, t, done, total);
        if (op == at) mark.request();
      },
      mark);
  auto r = prepare_managed_targets(std::move(rq));
  ASSERT_FALSE(r);
  EXPECT_EQ(preparation_error_text(r.error()), c.text);
  EXPECT_TRUE(p.saw(c.stop_at));
  EXPECT_EQ(leftovers({s.client().client(), s.client().data()}), std::vector<std::string>{});
  EXPECT_EQ(read_file(s.client().path(TargetId::ClientCompact)), compact_before);
  EXPECT_TRUE(locks::take_launch_lock(s.client().data()));

  ProgressLog again;
  auto next = prepare_managed_targets(request_for(s, world().a1, again));
  ASSERT_TRUE(next) << preparation_error_text(next.error());
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_FALSE(s.marker_present());
}

INSTANTIATE_TEST_SUITE_P(
    TargetPreparation, StopRequest,
    ::testing::Values(
        StopCase{"Compressing", "pristine", "repair-source-compressing",
                 "repair-source preparation failed: launcher repair source was cancelled during "
                 "Compressing"},
        StopCase{"VerifyingRepairSource", "pristine", "repair-source-verifying",
                 "repair-source preparation failed: launcher repair source was cancelled during "
                 "VerifyingRepairSource"},
        StopCase{"Reconstructing", "pristine", "game-pak-reconstructing",
                 "sparse target preparation failed: launcher sparse-v1 reconstruction was "
                 "cancelled"},
        StopCase{"Restoring", "modified", "repair-source-restoring",
                 "repair-source preparation failed: launcher repair source was cancelled during "
                 "RestoringPristineBase"},
        StopCase{"VerifyingRestoredBase", "modified", "repair-base-verifying",
                 "repair-source preparation failed: launcher repair source was cancelled during "
                 "VerifyingPristineBase"},
        StopCase{"CheckingTheRepairSource", "modified", "repair-source-verifying",
                 "repair-source preparation failed: launcher repair source was cancelled during "
                 "VerifyingRepairSource"},
        StopCase{"StagingASmallTarget", "pristine", "game-pak-stage-binding",
                 "bundle preparation failed: client update was cancelled during Staging for "
                 "ClientCompact"},
        StopCase{"BeforeTheJournal", "final-small", "game-pak-stage-binding",
                 "target preparation was cancelled before the install journal"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qelvo::update
