// Target preparation as one job: its refusals before anything changes, the reuse of a complete
// game archive stage, the restore route, and a client that needs no install at all.
#include <gtest/gtest.h>

#include "flow_support.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/target_preparation.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using files::TargetId;

struct Progress {
  std::vector<std::string> operations;
  install::ProgressSink sink() {
    return [this](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (operations.empty() || operations.back() != op) operations.emplace_back(op);
    };
  }
  bool saw(std::string_view op) const {
    return std::find(operations.begin(), operations.end(), op) != operations.end();
  }
};

TargetPreparationRequest request_for(FlowScene& s, const BuiltRelease& release, Progress& p) {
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
  Progress p;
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

TEST(TargetPreparation, FinalClientNeedsNoMarker) {
  FlowScene s;
  Progress p;
  s.client().use_client(world().a1.dir + "/final");
  auto r = prepare_managed_targets(request_for(s, world().a1, p));
  ASSERT_TRUE(r) << preparation_error_text(r.error());
  EXPECT_FALSE(r->marker_cleanup_pending);
  EXPECT_FALSE(s.marker_present());
  EXPECT_TRUE(exists(s.env().receipt_path));
  EXPECT_TRUE(s.client_is(world().a1));
}

TEST(TargetPreparation, CompleteStageIsReusedNotRebuilt) {
  FlowScene s;
  Progress p;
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
  Progress p;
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
  Progress p;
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

}  // namespace
}  // namespace qelvo::update
