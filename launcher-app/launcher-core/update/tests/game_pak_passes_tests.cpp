// The passes over the game archive of a managed update or repair that rebuilds it, counted in bytes
// hashed: the rebuilt archive is read for its identity exactly three times (the check of the
// reconstruction's stage, the check of the published file it binds, and the install pass's check
// once it was moved into place), and neither the update's final scan nor the next start's check
// reads it again, because the receipt recorded after the install vouches for it. On this machine's
// drive, whose move sets the status-change time, and on a drive of the FAT family (its one time per
// file on a 2 s tick, and its clock read on that tick).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "flow_support.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/receipt_test_hooks.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/pipeline_test_hooks.hpp"
#include "launcher-core/install/rehash_test_hooks.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::update {
namespace {

#ifdef QELVO_TEST_HOOKS
using namespace testing;
using assessment::testing::BuiltRelease;
using files::TargetId;

// The phases of one run, in order.
enum Phase { kUpdate, kFinalScan, kNextCheck, kAfterAChange, kPhases };

// Bytes hashed of game archives while it lives, by phase: for each file object, what the identity
// checks of target verification read of it; and what the reconstruction's two checks read of its
// stage (the hashing pipeline's bytes after each check began, until the next check of a file that
// one of the install steps wrote).
class ArchiveReads {
 public:
  ArchiveReads() {
    assessment::receipt_test_hooks::set_after_game_pak_hashed(
        [this](const files::VolumeFileId& file, std::uint64_t bytes) {
          std::lock_guard lock(mutex_);
          by_file_[phase_][{file.volume, file.file}] += bytes;
          all_[phase_] += bytes;
        });
    install::rehash_test_hooks::set_before_rehash([this](std::string_view part) {
      std::lock_guard lock(mutex_);
      part_ = part;
    });
    install::pipeline_test_hooks::set_before_hashing([this](const unsigned char*, std::size_t n) {
      std::lock_guard lock(mutex_);
      if (part_ == "command-owned stage" || part_ == "published output handle") {
        by_check_[phase_][part_] += n;
        all_[phase_] += n;
      }
    });
  }
  ~ArchiveReads() {
    assessment::receipt_test_hooks::set_after_game_pak_hashed({});
    install::rehash_test_hooks::set_before_rehash({});
    install::pipeline_test_hooks::set_before_hashing({});
  }
  ArchiveReads(const ArchiveReads&) = delete;
  ArchiveReads& operator=(const ArchiveReads&) = delete;

  void enter(Phase phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
    part_.clear();
  }
  // Every byte of a game archive hashed in the phase.
  std::uint64_t all(Phase phase) const {
    std::lock_guard lock(mutex_);
    return all_[phase];
  }
  // What target verification read of the file object now at `path`.
  std::uint64_t of_file(Phase phase, const std::string& path) const {
    auto opened = files::open_regular_file(path);
    EXPECT_TRUE(opened.ok()) << path;
    if (!opened) return 0;
    auto id = files::handle_volume_file_id(opened->fd.get());
    EXPECT_TRUE(id.ok()) << path;
    if (!id) return 0;
    std::lock_guard lock(mutex_);
    const auto hit = by_file_[phase].find({id->volume, id->file});
    return hit == by_file_[phase].end() ? 0 : hit->second;
  }
  // What the reconstruction's check `part` read.
  std::uint64_t of_check(Phase phase, const std::string& part) const {
    std::lock_guard lock(mutex_);
    const auto hit = by_check_[phase].find(part);
    return hit == by_check_[phase].end() ? 0 : hit->second;
  }

 private:
  mutable std::mutex mutex_;
  Phase phase_ = kUpdate;
  std::string part_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> by_file_[kPhases];
  std::map<std::string, std::uint64_t> by_check_[kPhases];
  std::uint64_t all_[kPhases] = {};
};

// One byte of the file changed in place: the same file object and size, its times as the write
// sets them.
void change_one_byte(const std::string& path, std::uint64_t size) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  char byte = 0;
  const off_t at = static_cast<off_t>(size / 2);
  ASSERT_EQ(::pread(fd.get(), &byte, 1, at), 1);
  byte = static_cast<char>(byte ^ 0x5a);
  ASSERT_EQ(::pwrite(fd.get(), &byte, 1, at), 1);
}

struct Route {
  const char* name;
  void (*arrange)(FlowScene&);  // the client folder before the run
  bool repair;
};

const Route kRoutes[] = {
    {"update from the pristine client (the repair source written, the archive rebuilt over the "
     "pristine base)",
     [](FlowScene&) {}, false},
    {"repair of a missing archive (the pristine base restored from the repair source, the archive "
     "rebuilt over it)",
     [](FlowScene& s) {
       s.client().use_client(world().a1.dir + "/final");
       s.client().remove_target(TargetId::GamePak);
       s.client().write_repair_source();
     },
     true},
};

void run_route(const Route& route, bool fat_drive) {
  SCOPED_TRACE(std::string(route.name) + (fat_drive ? ", FAT family" : ", this drive"));
  files::test_hooks::DriveTimes drive;
  if (fat_drive) drive.fat_stamps();
  FlowScene s;
  route.arrange(s);
  s.serve(world().a1);
  const BuiltRelease& release = world().a1;
  const std::uint64_t size = assessment::testing::game_pak_artifact(release.release).final.size;
  const std::string game_pak = s.client().path(TargetId::GamePak);

  ArchiveReads reads;
  s.host().on_progress = [&reads](const ProgressRecord& r) {
    // Milestone 94: the installation and recovery are over, the final scan is next.
    if (r.kind == "milestone" && r.completed == 94) reads.enter(kFinalScan);
  };
  auto run = run_managed_update(s.host(), s.env());
  s.host().on_progress = {};
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->is_repair, route.repair);
  ASSERT_TRUE(s.client_is(release));

  reads.enter(kNextCheck);
  auto verdict = assessment::testing::assess(s.client(), release.release);
  ASSERT_TRUE(verdict.ok()) << verdict.error();
  EXPECT_EQ(*verdict, assessment::AssessmentVerdict::Ready);

  EXPECT_EQ(reads.of_check(kUpdate, "command-owned stage"), size) << "the stage's check";
  EXPECT_EQ(reads.of_check(kUpdate, "published output handle"), size) << "the binding's check";
  EXPECT_EQ(reads.of_file(kUpdate, game_pak), size) << "the check after the move";
  EXPECT_EQ(reads.all(kFinalScan), 0u) << "the final scan";
  EXPECT_EQ(reads.all(kNextCheck), 0u) << "the next start's check";

  // Guard: the receipt still vouches only for the bytes it saw. A same-size change in place right
  // after it, inside the tick that follows its moment, is hashed and found.
  change_one_byte(game_pak, size);
  reads.enter(kAfterAChange);
  auto after_change = assessment::testing::assess(s.client(), release.release);
  ASSERT_TRUE(after_change.ok()) << after_change.error();
  EXPECT_NE(*after_change, assessment::AssessmentVerdict::Ready);
  EXPECT_EQ(reads.of_file(kAfterAChange, game_pak), size) << "the changed archive";
}

TEST(GamePakPasses, UpdateAndRepairReadTheRebuiltArchiveThreeTimesOnThisDrive) {
  for (const Route& route : kRoutes) run_route(route, false);
}

TEST(GamePakPasses, UpdateAndRepairReadTheRebuiltArchiveThreeTimesOnAFatFamilyDrive) {
  for (const Route& route : kRoutes) run_route(route, true);
}
#endif

}  // namespace
}  // namespace qelvo::update
