// The game archive receipt through the headless launcher, on this machine's drive and with the
// client folder on a real exFAT volume through FUSE: after an update and after a repair that
// rebuild game_pak, neither the update's final scan nor the next start's check hashes it again,
// and that check still clears the drive clock's files that ended readers left beside game_pak.
// The bytes hashed are those the driver's "verification-progress" events report for game-pak:
// each pass over the archive reports up to its whole size.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exfat_volume.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "platform/tests/file_snapshot.hpp"
#include "update_driver_fixture.hpp"

namespace qelvo::testing {
namespace {

// The bytes of game_pak that the hashing passes among `events` report: the last count of each
// pass (a pass starts where the count falls).
std::uint64_t game_pak_bytes_hashed(const std::vector<json>& events) {
  std::uint64_t sum = 0;
  std::uint64_t last = 0;
  for (const auto& e : events) {
    if (e.value("event", "") != "verification-progress") continue;
    const json& p = e["payload"];
    if (p.value("targetId", "") != "game-pak") continue;
    const std::uint64_t completed = p["completed"];
    if (completed < last) sum += last;
    last = completed;
  }
  return sum + last;
}

// The events of an update's final scan from the end of its first file, client-compact, on: the
// overall progress reaches 95 there and nowhere before (the install's steps end at 94), and the
// scan's game-pak comes last.
std::vector<json> final_scan_events(const std::vector<json>& events) {
  std::vector<json> out;
  bool scanning = false;
  for (const auto& e : events) {
    if (e.value("event", "") == "managed-operation-progress" &&
        e["payload"].value("completed", 0) >= 95) {
      scanning = true;
    }
    if (scanning) out.push_back(e);
  }
  return out;
}

enum class Drive { ThisOne, Exfat };

class ReceiptDriverTest : public UpdateDriverTest, public ::testing::WithParamInterface<Drive> {
 protected:
  fs::path client_folder(const fs::path& scratch) override {
    if (GetParam() == Drive::ThisOne) return scratch / "client";
    volume_ = std::make_unique<ExfatVolume>(scratch, 64u << 20);
    skip_without_volume();
    return volume_->root() / "client";
  }
  void skip_without_volume() {
    if (volume_->refusal()) GTEST_SKIP() << "no exFAT volume: " << *volume_->refusal();
  }
  void release_client_folder() override { volume_.reset(); }

  // The update or repair that the client folder needs, by the running launcher, then the check of
  // a launcher started afresh.
  void update_then_start_again(std::unique_ptr<DriverRun>& d, const std::string& release) {
    answer_ok(d->call("update_client {}"));
    const std::vector<json> events = d->take_events();
    EXPECT_TRUE(whole_update_progress(events));
    EXPECT_TRUE(client_is(release));
    const std::uint64_t size = fs::file_size(client_file("game_pak"));
    EXPECT_GE(game_pak_bytes_hashed(events), size) << "the install pass's check after the move";
    EXPECT_EQ(game_pak_bytes_hashed(final_scan_events(events)), 0u) << "the final scan";
    d->finish();

    d = start();
    const json snapshot = answer_ok(d->call("initialize {}"));
    EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready") << snapshot.dump();
    EXPECT_EQ(game_pak_bytes_hashed(d->take_events()), 0u) << "the next start's check";
  }

  std::unique_ptr<ExfatVolume> volume_;
};

TEST_P(ReceiptDriverTest, NeitherTheFinalScanNorTheNextStartHashesTheRebuiltArchive) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  {
    SCOPED_TRACE("the update from the pristine client");
    update_then_start_again(d, world().r1);
  }
  fs::remove(client_file("game_pak"));
  EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
            "repairAvailable");
  d->take_events();
  {
    SCOPED_TRACE("the repair of the missing archive from the repair source");
    update_then_start_again(d, world().r1);
  }
  d->finish();
}

// The files a reader of the drive's clock makes beside game_pak where the drive has no unnamed
// files (exFAT) are left behind when the launcher is killed while it reads: the next start's check
// removes those of ended readers that are a minute old, though the receipt spares it the clock.
TEST_P(ReceiptDriverTest, TheNextStartRemovesTheClockFilesOfEndedReaders) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  answer_ok(d->call("update_client {}"));
  d->take_events();
  d->finish();

  const std::string ended = ended_writer_pid();
  const std::string left_over = ".qelvo-clock.qelvo-new-" + ended + "-0";
  const std::string of_a_live_reader = ".qelvo-clock.qelvo-new-" + own_pid() + "-1";
  const std::string young = ".qelvo-clock.qelvo-new-" + ended + "-2";
  plant_file(client_file(left_over), kOldAge, "");
  plant_file(client_file(of_a_live_reader), kOldAge, "");
  plant_file(client_file(young), kYoungAge, "");
  const std::set<std::string> before = names_in(client_.string());

  d = start();
  const json snapshot = answer_ok(d->call("initialize {}"));
  EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready") << snapshot.dump();
  EXPECT_EQ(game_pak_bytes_hashed(d->take_events()), 0u) << "the receipt vouched";
  d->finish();
  std::set<std::string> expected = before;
  expected.erase(left_over);
  EXPECT_EQ(names_in(client_.string()), expected);
}

INSTANTIATE_TEST_SUITE_P(Drives, ReceiptDriverTest, ::testing::Values(Drive::ThisOne, Drive::Exfat),
                         [](const ::testing::TestParamInfo<Drive>& info) {
                           return info.param == Drive::ThisOne ? "ThisDrive" : "RealExfat";
                         });

}  // namespace
}  // namespace qelvo::testing
