// Updates and repairs through the headless launcher where the file system has neither a
// non-replacing rename nor hard links (exFAT or FAT through a userspace driver): every publication
// (the downloaded blobs, the repair source, game_pak's stage, the restored game_pak, the install
// marker) finishes, and a taken name is still never replaced. Once on a file system the test build
// makes answer so, once with the client folder on a real exFAT volume mounted through FUSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exfat_volume.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"
#include "platform/os/replace_test_hooks.hpp"
#include "update_driver_fixture.hpp"

namespace qelvo::testing {
namespace {

using Env = std::map<std::string, std::string>;

class PublicationDriverTest : public UpdateDriverTest {
 protected:
  Env with(Env env) const {
    env.insert(file_system_env_.begin(), file_system_env_.end());
    return env;
  }
  // The names in the client folder left by a publication or an install: stages and temporaries.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(client_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("-stage") || name.find(".qelvo-new-") != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }
  // The update of R1 from the pristine client (blobs, the repair source and game_pak's stage
  // published, the install marker written and removed), the update to R2, game_pak rebuilt from
  // the repair source, and an install killed after its marker and recovered at the next start:
  // each ends ready with the release's files and leaves no stage.
  void journey() {
    {
      auto d = start(with({}));
      sign_in(*d, "updateAvailable");
      expect_ready_update(*d);
      EXPECT_TRUE(client_is(world().r1));
      EXPECT_FALSE(marker_present());
      const fs::path repair = home_.app_dir() / ".qelvo-v2-repair" / "game-pak-pristine.zst";
      EXPECT_TRUE(fs::is_regular_file(repair));
      EXPECT_EQ(fs::hard_link_count(repair), 1u);

      serve(world().r2);
      EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
                "updateAvailable");
      d->take_events();
      expect_ready_update(*d);
      EXPECT_TRUE(client_is(world().r2));

      fs::remove(client_file("game_pak"));
      EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
                "repairAvailable");
      d->take_events();
      expect_ready_update(*d);
      EXPECT_TRUE(client_is(world().r2));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      d->finish();
    }
#ifdef QELVO_TEST_HOOKS
    damage("bin32/crysystem.dll");
    {
      auto d = start(with({{"QELVO_UPDATE_FAULT_AFTER_MARKER", "1:kill"}}));
      sign_in(*d, "repairAvailable");
      EXPECT_FALSE(d->call_watching("update_client {}", {}, std::chrono::seconds(120)));
      EXPECT_NE(d->end(), 0);
    }
    ASSERT_TRUE(marker_present());
    auto d = start(with({}));
    const json snapshot = answer_ok(d->call("initialize {}"));
    d->take_events();
    EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready") << snapshot.dump();
    EXPECT_FALSE(marker_present());
    EXPECT_TRUE(client_is(world().r2));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    d->finish();
#endif
  }

  Env file_system_env_;
};

TEST_F(PublicationDriverTest, WithoutTheRenameFlagAndHardLinksUpdateRepairAndRecoveryFinish) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the file system without hard links is made only in test builds";
#else
  file_system_env_ = {{"QELVO_FILE_SYSTEM_WITHOUT_LINKS", "1"}};
  journey();
#endif
}

// The client folder on a real exFAT volume through FUSE.
class ExfatClientDriverTest : public PublicationDriverTest {
 protected:
  fs::path client_folder(const fs::path& scratch) override {
    volume_ = std::make_unique<ExfatVolume>(scratch, 64u << 20);
    skip_without_volume();
    return volume_->root() / "client";
  }
  void skip_without_volume() {
    if (volume_->refusal()) GTEST_SKIP() << "no exFAT volume: " << *volume_->refusal();
  }
  void release_client_folder() override { volume_.reset(); }

  std::unique_ptr<ExfatVolume> volume_;
};

// What the volume answers: no non-replacing rename, no hard link; rename_no_replace publishes to a
// free name and leaves a taken one (a file, a folder, a file under another letter case) as it was.
// A taken name is refused by the system itself before the file system is asked (EEXIST for the
// flag), so the taken names are also published the way the volume's answers lead to when the name
// is free at the flag's try and taken by the look: the look itself, on the volume, must see them.
TEST_F(ExfatClientDriverTest, TheVolumeHasNeitherAndATakenNameIsNeverReplaced) {
  const fs::path at = volume_->root();
  write_text((at / "new").string(), "N");
  write_text((at / "taken").string(), "T");
  fs::create_directory(at / "folder");
  errno = 0;
  EXPECT_NE(::renameat2(AT_FDCWD, (at / "new").c_str(), AT_FDCWD, (at / "free").c_str(),
                        RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_NE(::renameat2(AT_FDCWD, (at / "new").c_str(), AT_FDCWD, (at / "taken").c_str(),
                        RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_NE(::link((at / "new").c_str(), (at / "second").c_str()), 0);
  EXPECT_EQ(errno, EPERM);

  auto dir = platform::open_at(AT_FDCWD, at.string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  struct Way {
    const char* name;
    bool after_the_flag;  // the flag's try answered as for a free name: the link, then the look
  };
  std::vector<Way> ways = {{"the flag", false}};
#ifdef QELVO_TEST_HOOKS
  ways.push_back({"the look", true});
#endif
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    for (const char* name : {"taken", "folder", "TAKEN"}) {
      SCOPED_TRACE(name);
#ifdef QELVO_TEST_HOOKS
      platform::replace_test_hooks::set_without_hard_links(way.after_the_flag);
#endif
      auto r = platform::rename_no_replace(dir->get(), "new", dir->get(), name);
#ifdef QELVO_TEST_HOOKS
      platform::replace_test_hooks::set_without_hard_links(false);
#endif
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, platform::PublishOutcome::NameTaken);
      EXPECT_EQ(read_text((at / "new").string()), "N");
      EXPECT_EQ(read_text((at / "taken").string()), "T");
      EXPECT_TRUE(fs::is_directory(at / "folder"));
    }
  }
  auto r = platform::rename_no_replace(dir->get(), "new", dir->get(), "free");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, platform::PublishOutcome::Published);
  EXPECT_EQ(read_text((at / "free").string()), "N");
  EXPECT_FALSE(fs::exists(at / "new"));
}

TEST_F(ExfatClientDriverTest, UpdateRepairAndRecoveryFinish) { journey(); }

}  // namespace
}  // namespace qelvo::testing
