#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "platform/tests/lock_probe.hpp"

namespace qelvo::client_locks {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::lock_held_elsewhere;

class StageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvo-locks-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  std::string dir;
};

TEST_F(StageFiles, LockIsExclusiveUntilReleasedAndMakesItsFolders) {
  const std::string lock = path("a/b/.pin.qelvo-lock");
  {
    auto held = lock_file_exclusive(lock);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE(lock_held_elsewhere(lock));
  }
  EXPECT_FALSE(lock_held_elsewhere(lock));
  auto again = lock_file_exclusive(lock);  // an existing lock file is opened
  ASSERT_TRUE(again);
}

TEST_F(StageFiles, LockRefusesLinksFoldersAndExtraLinks) {
  fs::create_symlink(path("target"), path("link.lock"));
  auto link = lock_file_exclusive(path("link.lock"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, ContentFileError::Kind::UnsafePath);
  EXPECT_FALSE(fs::exists(path("target")));

  fs::create_directory(path("dir.lock"));
  auto folder = lock_file_exclusive(path("dir.lock"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ContentFileError::Kind::UnsafePath);

  write(path("one.lock"), "");
  fs::create_hard_link(path("one.lock"), path("two.lock"));
  auto linked = lock_file_exclusive(path("one.lock"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ContentFileError::Kind::ChangedWhileRead);
}

TEST_F(StageFiles, StagePublishesWithoutReplacing) {
  auto stage = create_stage_file(path(".new-1"));
  ASSERT_TRUE(stage);
  ASSERT_EQ(::write(stage->get(), "abc", 3), 3);
  EXPECT_FALSE(create_stage_file(path(".new-1")));  // never opens an existing file
  auto published = publish_stage(std::move(stage.value()), path(".new-1"), path("final"));
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(read(path("final")), "abc");
  EXPECT_FALSE(fs::exists(path(".new-1")));
  EXPECT_TRUE(lock_held_elsewhere(path("final")));

  auto second = create_stage_file(path(".new-2"));
  ASSERT_TRUE(second);
  auto refused = publish_held_stage(second.value(), path(".new-2"), path("final"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ContentFileError::Kind::RefusesToReplace);
  EXPECT_EQ(refused.error().text(),
            "launcher content refuses to replace existing output: " + path("final"));
  EXPECT_TRUE(fs::exists(path(".new-2")));
  EXPECT_TRUE(second->valid());  // a failed publication leaves the stage with the caller
  EXPECT_EQ(read(path("final")), "abc");
}

#ifdef QELVO_TEST_HOOKS
// How many descriptors of this process refer to the file object `id`.
int descriptors_of(const files::VolumeFileId& id) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    const int fd = std::stoi(entry.path().filename().string());
    if (::fstat(fd, &st) == 0 && st.st_dev == id.volume && st.st_ino == id.file) ++count;
  }
  return count;
}

// A driver that numbers its files anew once nothing holds them open (exFAT through FUSE) must not
// get the chance between the rename and the comparison: the stage is still open when the final
// name is opened again.
TEST_F(StageFiles, StageStaysOpenUntilTheFinalNameIsCompared) {
  auto stage = create_stage_file(path(".new-1"));
  ASSERT_TRUE(stage);
  auto id = files::handle_volume_file_id(stage->get());
  ASSERT_TRUE(id);
  std::vector<int> held_at_final_open;
  files::test_hooks::set_before_open([&](const std::string& opened) {
    if (fs::path(opened).filename() == "final") held_at_final_open.push_back(descriptors_of(*id));
  });
  auto published = publish_stage(std::move(stage.value()), path(".new-1"), path("final"));
  files::test_hooks::set_before_open({});
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(held_at_final_open, std::vector<int>{1});
  EXPECT_EQ(descriptors_of(*id), 1);  // the stage is closed, the published file open
}
#endif

TEST_F(StageFiles, RemovalOnlyWhileThePathNamesTheSameFile) {
  auto stage = create_stage_file(path("s"));
  ASSERT_TRUE(stage);
  auto id = files::handle_volume_file_id(stage->get());
  ASSERT_TRUE(id);
  fs::rename(path("s"), path("moved"));
  write(path("s"), "other");
  auto refused = remove_stage_if_same(path("s"), id.value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ContentFileError::Kind::ChangedWhileRead);
  EXPECT_TRUE(fs::exists(path("s")));
  EXPECT_TRUE(remove_stage_by_handle(stage->get(), path("moved")));
  EXPECT_FALSE(fs::exists(path("moved")));
  // Nothing left at the path (nor a folder for it): there is nothing to remove.
  EXPECT_TRUE(remove_stage_if_same(path("moved"), id.value()));
  EXPECT_TRUE(remove_stage_if_same(path("gone/moved"), id.value()));
}

}  // namespace
}  // namespace qelvo::client_locks
