// Restoring the pristine base over a game archive that already is the base, and the check of one
// file against one digest when its path is swapped after the hash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "client_fixtures.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/update/game_pak_routes.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "platform/tests/file_snapshot.hpp"
#include "progress_log.hpp"
#include "support.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using assessment::testing::ClientCase;
using assessment::testing::game_pak_artifact;
using assessment::testing::world;
using files::TargetId;
using qelvo::testing::names_in;
using qelvo::testing::same_object_untouched;
using qelvo::testing::stat_of;

// game_pak already is the pristine base, confirmed by the caller's held handle or found by the
// restore's own digest check: the held base is handed back and nothing is written - game_pak keeps
// its file object and times, no repair lock or stage appears beside it, the repair source stays.
// A confirmed base is not hashed again.
TEST(GamePakRestore, RestoringOverThePristineBaseWritesNothing) {
  const content_v2::Artifact& pak = game_pak_artifact(world().a1.release);
  for (const bool confirmed_by_caller : {true, false}) {
    SCOPED_TRACE(confirmed_by_caller ? "confirmed by the caller" : "matched by the digest check");
    ClientCase client;
    client.write_repair_source();
    const std::string repair = client.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
    auto source = install::check_repair_source(repair, pak, {});
    ASSERT_TRUE(source) << source.error().text();
    const std::string path = client.path(TargetId::GamePak);
    const struct stat before = stat_of(path);
    const struct stat repair_before = stat_of(repair);
    const std::set<std::string> names_before = names_in(client.client());

    std::optional<platform::UniqueFd> confirmed;
    int confirmed_number = -1;
    if (confirmed_by_caller) {
      confirmed.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(confirmed->get(), 0);
      confirmed_number = confirmed->get();
    }
    ProgressLog ops;
    auto held = restore_pristine_base(pak, *source, path, std::move(confirmed), 0, ops.sink());
    ASSERT_TRUE(held) << held.error().text();

    struct stat held_st {};
    ASSERT_EQ(::fstat(held->get(), &held_st), 0);
    EXPECT_EQ(held_st.st_ino, before.st_ino);
    EXPECT_EQ(held_st.st_dev, before.st_dev);
    EXPECT_EQ(::lseek(held->get(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(same_object_untouched(stat_of(path), before));
    EXPECT_TRUE(same_object_untouched(stat_of(repair), repair_before));
    EXPECT_EQ(names_in(client.client()), names_before);
    EXPECT_FALSE(ops.saw("repair-source-restoring"));
    if (confirmed_by_caller) {
      EXPECT_EQ(held->get(), confirmed_number);
      EXPECT_TRUE(ops.operations.empty());
    } else {
      EXPECT_TRUE(ops.saw("install-game-pak"));
    }
  }
}

struct Swap {
  const char* name;
  // Done to game_pak's path once its last bytes were hashed; none: left as it is.
  void (*change)(const std::string& path);
};

void put_copy(const std::string& path, const std::string& bytes) {
  const std::string aside = path + ".aside";
  write_file(aside, bytes);
  ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
}

// The path is checked again after the hash: it must still name the hashed file object at the
// expected size, whatever now lies there.
TEST(GamePakRestore, APathSwappedAfterItsHashIsRefused) {
  const Swap cases[] = {
      {"unchanged", nullptr},
      {"replaced by a copy of the same bytes",
       [](const std::string& path) { put_copy(path, read_file(path)); }},
      {"replaced by a longer file",
       [](const std::string& path) { put_copy(path, read_file(path) + "x"); }},
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  const files::FileIdentity base = game_pak_artifact(world().a1.release).representation.base;
  for (const Swap& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCase client;
    const std::string path = client.path(TargetId::GamePak);
    int swaps = 0;
    install::ProgressSink swap_at_end = [&](std::string_view op, std::string_view,
                                            std::uint64_t done, std::uint64_t total) {
      if (op == "install-game-pak" && done == total && c.change != nullptr && swaps++ == 0) {
        c.change(path);
      }
    };
    auto checked = verify_game_pak_digest(path, base, swap_at_end);
    if (c.change == nullptr) {
      ASSERT_TRUE(checked) << checked.error().text();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ(::lseek((*checked)->get(), 0, SEEK_CUR), 0);
      continue;
    }
    EXPECT_EQ(swaps, 1);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), TargetPreparationError::Kind::PathChanged);
    EXPECT_EQ(checked.error().text(), "target path changed while it was verified: " + path);
  }
}

#ifdef QELVO_TEST_HOOKS
// A digest the crypto library cannot finish is the identity check's refusal, not a mismatch.
TEST(GamePakRestore, ADigestThatCannotBeMadeIsAnIdentityMismatch) {
  const files::FileIdentity base = game_pak_artifact(world().a1.release).representation.base;
  ClientCase client;
  sha256::test_hooks::set_refuse_digests(true);
  auto checked = verify_game_pak_digest(client.path(TargetId::GamePak), base, {});
  sha256::test_hooks::set_refuse_digests(false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "target preparation identity mismatch: game_pak digest");
}
#endif

}  // namespace
}  // namespace qelvo::update
