// The clean-up of the sparse lock and stage that earlier builds named after game_pak's managed
// stage of each release: regular files of exactly those names go, under their own lock; anything
// else stays.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "launcher-core/install/former_side_files.hpp"
#include "platform/os/fd.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

const std::string kDigest1(64, 'a');
const std::string kDigest2 = std::string(32, '0') + std::string(32, 'f');
const std::string kDigest3 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string former_lock(const std::string& digest) {
  return "..game_pak.qelvo-v2-" + digest + "-stage.qelvo-sparse.lock";
}
std::string former_stage(const std::string& digest) {
  return "..game_pak.qelvo-v2-" + digest + "-stage.qelvo-sparse-stage";
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// One client root with `put` run over it, then cleared; `kept` is what the root holds afterwards.
// `elsewhere` is a folder outside the root whose "file" must keep its bytes.
struct FormerCase {
  const char* name;
  std::function<void(const std::string& root, const std::string& elsewhere)> put;
  std::set<std::string> kept;
};

TEST(FormerSideFiles, OnlyRegularFilesOfTheFormerNamesGoUnderTheirLock) {
  const auto file = [](const std::string& path, const std::string& bytes = {}) {
    write_file(path, bytes);
  };
  // The lock held by another open description for the whole clear.
  platform::UniqueFd held_elsewhere;
  const FormerCase cases[] = {
      {"a lock and the stage of an interrupted rebuild",
       [&](const std::string& root, const std::string&) {
         file(root + "/" + former_lock(kDigest1));
         file(root + "/" + former_stage(kDigest1), "half a game archive");
       },
       {}},
      {"the locks of several releases",
       [&](const std::string& root, const std::string&) {
         for (const std::string& d : {kDigest1, kDigest2, kDigest3})
           file(root + "/" + former_lock(d));
       },
       {}},
      {"a stage without its lock",
       [&](const std::string& root, const std::string&) {
         file(root + "/" + former_stage(kDigest2), "stage");
       },
       {}},
      {"a lock held elsewhere keeps its stage",
       [&](const std::string& root, const std::string&) {
         file(root + "/" + former_lock(kDigest1));
         file(root + "/" + former_stage(kDigest1), "being written");
         held_elsewhere.reset(::open((root + "/" + former_lock(kDigest1)).c_str(), O_RDWR));
         ASSERT_EQ(::flock(held_elsewhere.get(), LOCK_EX | LOCK_NB), 0);
         file(root + "/" + former_lock(kDigest2));
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"a lock with a second link",
       [&](const std::string& root, const std::string& elsewhere) {
         file(root + "/" + former_lock(kDigest1));
         ASSERT_EQ(
             ::link((root + "/" + former_lock(kDigest1)).c_str(), (elsewhere + "/second").c_str()),
             0);
         file(root + "/" + former_stage(kDigest1), "stage");
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"a lock that is a link",
       [&](const std::string& root, const std::string& elsewhere) {
         ASSERT_EQ(
             ::symlink((elsewhere + "/file").c_str(), (root + "/" + former_lock(kDigest1)).c_str()),
             0);
         file(root + "/" + former_stage(kDigest1), "stage");
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"a lock that is a folder",
       [&](const std::string& root, const std::string&) {
         ASSERT_EQ(::mkdir((root + "/" + former_lock(kDigest1)).c_str(), 0755), 0);
         file(root + "/" + former_stage(kDigest1), "stage");
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"a stage that is a folder keeps its lock",
       [&](const std::string& root, const std::string&) {
         file(root + "/" + former_lock(kDigest1));
         ASSERT_EQ(::mkdir((root + "/" + former_stage(kDigest1)).c_str(), 0755), 0);
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"a stage that is a link keeps its lock",
       [&](const std::string& root, const std::string& elsewhere) {
         file(root + "/" + former_lock(kDigest1));
         ASSERT_EQ(::symlink((elsewhere + "/file").c_str(),
                             (root + "/" + former_stage(kDigest1)).c_str()),
                   0);
       },
       {former_lock(kDigest1), former_stage(kDigest1)}},
      {"names of other forms",
       [&](const std::string& root, const std::string&) {
         for (const std::string& n :
              {std::string(".game_pak.qelvo-sparse.lock"),
               std::string(".game_pak.qelvo-sparse-stage"),
               ".game_pak.qelvo-v2-" + kDigest1 + "-stage", former_lock(std::string(64, 'A')),
               former_lock(std::string(63, 'a')), former_lock(std::string(65, 'a')),
               former_lock(kDigest1) + ".x", "x" + former_lock(kDigest1),
               "..crysystem.dll.qelvo-v2-" + kDigest1 + "-stage.qelvo-sparse.lock",
               "..game_pak.qelvo-v2-" + kDigest1 + "-stage.qelvo-repair.lock",
               "..game_pak.qelvo-v2-" + kDigest1 + ".qelvo-sparse.lock"}) {
           file(root + "/" + n);
         }
       },
       {".game_pak.qelvo-sparse.lock", ".game_pak.qelvo-sparse-stage",
        ".game_pak.qelvo-v2-" + kDigest1 + "-stage", former_lock(std::string(64, 'A')),
        former_lock(std::string(63, 'a')), former_lock(std::string(65, 'a')),
        former_lock(kDigest1) + ".x", "x" + former_lock(kDigest1),
        "..crysystem.dll.qelvo-v2-" + kDigest1 + "-stage.qelvo-sparse.lock",
        "..game_pak.qelvo-v2-" + kDigest1 + "-stage.qelvo-repair.lock",
        "..game_pak.qelvo-v2-" + kDigest1 + ".qelvo-sparse.lock"}},
  };
  for (const FormerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir / "client";
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    write_file(elsewhere + "/file", "kept");
    c.put(root, elsewhere);
    clear_former_sparse_side_files(root);
    EXPECT_EQ(names_in(root), c.kept);
    EXPECT_EQ(read_file(elsewhere + "/file"), "kept");
    held_elsewhere.reset();
  }
}

}  // namespace
}  // namespace qelvo::install
