// The reconstruction's refusals once bytes are written: the re-hash of the stage and of the
// published file, a base that grows while it is read, and a lock file that gains a second link
// while the apply waits for its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "launcher-core/install/rehash_test_hooks.hpp"
#include "reconstruction_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

const std::string kWrapped = "sparse target preparation failed: ";
const std::string kPrefix = kWrapped + "launcher sparse-v1 ";

void append_byte(const std::string& path) {
  platform::UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(out.valid()) << path;
  ASSERT_EQ(::write(out.get(), "x", 1), 1);
}

void flip_first_byte(const std::string& path) {
  platform::UniqueFd io(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(io.valid()) << path;
  unsigned char b = 0;
  ASSERT_EQ(::pread(io.get(), &b, 1, 0), 1);
  b ^= 1;
  ASSERT_EQ(::pwrite(io.get(), &b, 1, 0), 1);
}

// Each re-hash refuses a file that is longer than the target (size), one that grows while it is
// read (trailing data) and one whose bytes changed (digest). A refused stage is removed; a refused
// published file stays beside the report of the failed publication.
TEST_F(ReconstructionTest, TheReHashesRefuseAChangedStageOrPublishedFile) {
  const SparseFixture f = make_sparse(random_bytes(300000, 61), {{100, "patch"}}, "tail");
  const std::string stage = root + "/.game_pak.qelvo-sparse-stage";
  const std::string output = root + "/game_pak";
  const std::string size = std::to_string(f.header.target.size);
  enum class Change { AppendBefore, FlipBefore, AppendWhileRead };
  struct Case {
    const char* part;
    Change change;
    std::string error;  // the re-hash's own error text
  };
  std::vector<Case> cases{
      {"command-owned stage", Change::AppendWhileRead,
       "launcher sparse-v1 representation has trailing data"},
      {"published output handle", Change::AppendWhileRead,
       "launcher sparse-v1 representation has trailing data"},
  };
#ifdef QELVO_TEST_HOOKS
  for (const char* part : {"command-owned stage", "published output handle"}) {
    cases.push_back({part, Change::AppendBefore,
                     std::string("launcher sparse-v1 ") + part + " size mismatch: expected " + size +
                         ", got " + std::to_string(f.header.target.size + 1)});
    cases.push_back({part, Change::FlipBefore,
                     std::string("launcher sparse-v1 ") + part + " identity does not match"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(static_cast<int>(c.change)));
    const bool published = std::string_view(c.part) == "published output handle";
    const std::string& file = published ? output : stage;
    bool changed = false;
    progress = [&](std::string_view op, std::string_view, std::uint64_t done, std::uint64_t) {
      const std::string_view phase = published ? "game-pak-stage-binding" : "game-pak-stage-verifying";
      if (c.change == Change::AppendWhileRead && op == phase && done > 0 && !changed) {
        changed = true;
        append_byte(file);
      }
    };
#ifdef QELVO_TEST_HOOKS
    rehash_test_hooks::set_before_rehash([&](std::string_view part) {
      if (part != c.part || changed || c.change == Change::AppendWhileRead) return;
      changed = true;
      if (c.change == Change::AppendBefore) append_byte(file);
      if (c.change == Change::FlipBefore) flip_first_byte(file);
    });
#endif
    auto held = apply(f);
#ifdef QELVO_TEST_HOOKS
    rehash_test_hooks::set_before_rehash({});
#endif
    EXPECT_TRUE(changed);
    EXPECT_EQ(held ? std::string("ok") : held.error().text(),
              published ? kPrefix + "publication failed; inspect stage " + stage + " and output " +
                              output + ": " + c.error
                        : kWrapped + c.error);
    EXPECT_FALSE(exists_no_follow(stage));
    EXPECT_EQ(exists_no_follow(output), published);
    ::unlink(output.c_str());
  }
}

// The base is read to its signed size and then probed: a byte added while it was read is refused
// and the stage removed.
TEST_F(ReconstructionTest, ABaseThatGrowsWhileItIsReadHasTrailingData) {
  const SparseFixture f = make_sparse(random_bytes(300000, 62), {{100, "patch"}}, "tail");
  bool grown = false;
  progress = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (op == "game-pak-reconstructing" && !grown) {
      grown = true;
      append_byte(dir / "base");
    }
  };
  auto held = apply(f);
  ASSERT_TRUE(grown);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), kPrefix + "base has trailing data");
  EXPECT_FALSE(exists_no_follow(root + "/.game_pak.qelvo-sparse-stage"));
  EXPECT_FALSE(exists_no_follow(root + "/game_pak"));
}

// Whether another open description of the file at `path` waits for a whole-file lock on it
// (a "->" line of /proc/locks naming its device and inode).
bool someone_waits_for_lock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(std::string(" ") + id + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The lock file has one link when it is opened; a second link made while the apply waits for the
// lock is found by the check after locking, and nothing is written.
TEST_F(ReconstructionTest, ALockFileThatGainsASecondLinkWhileAwaitedIsRefused) {
  const SparseFixture f = make_sparse(random_bytes(5000, 63), {{10, "zz"}}, "app");
  const std::string lock = root + "/.game_pak.qelvo-sparse.lock";
  write_file(lock, "");
  platform::UniqueFd holder(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::optional<Result<VerifiedTargetFile, TargetPreparationError>> held;
  std::thread applying([&] { held.emplace(apply(f)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool waiting = false;
  while (!(waiting = someone_waits_for_lock(lock)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waiting) EXPECT_EQ(::link(lock.c_str(), (dir / "second").c_str()), 0);
  holder.reset();
  applying.join();
  ASSERT_TRUE(waiting) << "the apply never waited for the lock";
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(*held);
  EXPECT_EQ(held->error().text(),
            kPrefix + "storage path is invalid: launcher content file changed while it was read: " + lock);
  EXPECT_FALSE(exists_no_follow(root + "/.game_pak.qelvo-sparse-stage"));
  EXPECT_FALSE(exists_no_follow(root + "/game_pak"));
}

}  // namespace
}  // namespace qelvo::install
