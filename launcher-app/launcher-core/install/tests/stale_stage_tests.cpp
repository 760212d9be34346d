// Leftover stages and side files are removed only while their path still names the file object
// that was looked at: an object put in the leftover's place after that look is not removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "flow.hpp"
#include "launcher-core/install/former_side_files.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "launcher-core/install/side_file_test_hooks.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/stage_copy.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS
// One rule that removes a leftover: the leftover's path, and the step run over it ("ok" or its
// error text).
struct StaleRule {
  const char* name;
  std::string path;
  std::function<std::string()> run;
  std::string error_prefix;  // what the step puts before the safe-file layer's text
};

// What takes the leftover's place; `check` tells whether it is still there, untouched.
struct Intruder {
  const char* name;
  std::function<void(const std::string& path, const std::string& elsewhere)> put;
  std::function<bool(const std::string& path, const std::string& elsewhere)> check;
  std::function<void(const std::string& path)> clear;
};

template <typename Error>
std::string text_of(const Status<Error>& r) {
  return r ? std::string("ok") : r.error().text();
}

class StaleStageTest : public ::testing::Test {
 protected:
  void SetUp() override { scene = make_scene(dir.path(), 61, 50000); }
  void TearDown() override { side_file_test_hooks::set_before_stale_removal({}); }
  const content_v2::Artifact& artifact(TargetId t) const {
    return scene.release.artifacts[static_cast<std::size_t>(t)];
  }
  // The rules that remove a leftover stage by identity.
  std::vector<StaleRule> stale_rules() {
    const TargetId small = TargetId::CrySystem;
    const std::string repair_stage = dir / "data/.game-pak-pristine.zst.qelvo-repair-stage";
    const std::string game_pak = managed_target_path(scene.root, TargetId::GamePak);
    const std::string pak_stage =
        managed_stage_path(scene.root, TargetId::GamePak, scene.release.manifestSha256);
    return {
        {"stage copy of a small target",
         managed_stage_path(scene.root, small, scene.release.manifestSha256),
         [this, small] {
           auto r = open_target_stage(scene.root, scene.release.manifestSha256, artifact(small),
                                      scene.blobs.at(small), checks, {});
           return r ? std::string("ok") : r.error().text();
         },
         "client update storage failed: "},
        {"sparse stage", sparse_stage_path(game_pak),
         [game_pak] { return text_of(discard_sparse_stage(game_pak)); },
         "launcher sparse-v1 storage path is invalid: "},
        {"repair stage", repair_stage,
         [repair_stage] { return text_of(clean_stale_repair_stage(repair_stage)); },
         "launcher repair source could not clean stale stage " + repair_stage + ": "},
        {"stage of the game archive", pak_stage,
         [pak_stage] { return text_of(remove_stale_file(pak_stage)); },
         "target preparation storage failed: "},
    };
  }
  TempDir dir;
  InstallScene scene;
  PlainChecks checks;
};

// Each stage rule with a leftover at its path that is replaced, between the look that took its
// identity and the removal, by another file, by a link to a file elsewhere, or by a folder: the
// step fails with the storage error naming the path and that object stays as it was (a linked
// file keeps its bytes). The stage copy of a small target is one of these rules.
TEST_F(StaleStageTest, AnObjectPutInTheLeftoversPlaceIsNotRemoved) {
  const std::string changed = "launcher content file changed while it was read: ";
  const std::vector<StaleRule> rules = stale_rules();
  const Intruder intruders[] = {
      {"another file",
       [](const std::string& path, const std::string& elsewhere) {
         write_file(elsewhere, "another file");
         ASSERT_EQ(::rename(elsewhere.c_str(), path.c_str()), 0);
       },
       [](const std::string& path, const std::string&) {
         return read_file(path) == "another file";
       },
       [](const std::string& path) { ::unlink(path.c_str()); }},
      {"a link to a file elsewhere",
       [](const std::string& path, const std::string& elsewhere) {
         write_file(elsewhere, "the player's file");
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       [](const std::string& path, const std::string& elsewhere) {
         char target[4096];
         const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
         return n > 0 && std::string(target, static_cast<std::size_t>(n)) == elsewhere &&
                read_file(elsewhere) == "the player's file";
       },
       [](const std::string& path) { ::unlink(path.c_str()); }},
      {"a folder",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       },
       [](const std::string& path, const std::string&) {
         struct stat st {};
         return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
       },
       [](const std::string& path) { ::rmdir(path.c_str()); }},
  };
  const std::string elsewhere = dir / "elsewhere";
  for (const StaleRule& rule : rules) {
    for (const Intruder& intruder : intruders) {
      SCOPED_TRACE(std::string(rule.name) + ", " + intruder.name);
      write_file(rule.path, "leftover of an earlier run");
      int held = 0;
      side_file_test_hooks::set_before_stale_removal([&](const std::string& path) {
        if (path != rule.path || held++ > 0) return;
        intruder.put(path, elsewhere);
      });
      const std::string text = rule.run();
      side_file_test_hooks::set_before_stale_removal({});
      EXPECT_EQ(held, 1);
      EXPECT_EQ(text, rule.error_prefix + changed + rule.path);
      EXPECT_TRUE(intruder.check(rule.path, elsewhere));
      intruder.clear(rule.path);
      ::unlink(elsewhere.c_str());
    }
    // With only a leftover there the rule goes on.
    write_file(rule.path, "leftover of an earlier run");
    EXPECT_EQ(rule.run(), "ok");
    EXPECT_NE(read_file(rule.path), "leftover of an earlier run");
  }
  EXPECT_EQ(
      read_file(managed_stage_path(scene.root, TargetId::CrySystem, scene.release.manifestSha256)),
      scene.files.system);
}

// A leftover is compared with its path and removed while it is still open: a driver that numbers
// its files anew once nothing holds them open (exFAT through FUSE) must not get the chance in
// between. The sparse stage an earlier build named after game_pak's managed stage is one of these
// leftovers.
TEST_F(StaleStageTest, ALeftoverStaysOpenUntilItIsComparedAndRemoved) {
  std::vector<StaleRule> rules = stale_rules();
  const std::string former_stage =
      scene.root + "/..game_pak.qelvo-v2-" + std::string(64, 'a') + "-stage.qelvo-sparse-stage";
  rules.push_back({"sparse stage of an earlier build", former_stage,
                   [this] {
                     clear_former_sparse_side_files(scene.root);
                     return std::string("ok");
                   },
                   ""});
  for (const StaleRule& rule : rules) {
    SCOPED_TRACE(rule.name);
    write_file(rule.path, "leftover of an earlier run");
    std::vector<int> held_at_removal;
    side_file_test_hooks::set_before_stale_removal([&](const std::string& path) {
      if (path == rule.path) held_at_removal.push_back(descriptors_of(path));
    });
    const std::string text = rule.run();
    side_file_test_hooks::set_before_stale_removal({});
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(held_at_removal, std::vector<int>{1});
    EXPECT_NE(read_file(rule.path), "leftover of an earlier run");
  }
}
#endif

}  // namespace
}  // namespace qelvo::install
