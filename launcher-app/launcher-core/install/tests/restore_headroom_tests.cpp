// The pristine base restored from the repair source onto a volume without the room it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "launcher-core/install/repair_steps.hpp"
#include "platform/tests/file_snapshot.hpp"
#include "platform/tests/small_volume.hpp"
#include "repair_fixture.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using qelvo::testing::free_bytes;
using qelvo::testing::reserve_bytes;
using qelvo::testing::SmallVolume;
using qelvo::testing::names_in;
using qelvo::testing::same_object_untouched;
using qelvo::testing::stat_of;

constexpr std::uint64_t kPage = 4096;

struct RoomCase {
  const char* name;
  std::uint64_t free;   // bytes left free on game_pak's volume
  std::uint64_t extra;  // the caller's extra headroom
};

// game_pak's folder is a small volume of its own, the repair source lies elsewhere. With fewer free
// bytes there than the signed base size plus the caller's extra bytes, the restore stops with the
// headroom error naming that need and the free bytes of game_pak's volume, before anything is
// written: no game_pak and no stage (only the repair lock, which is never deleted), nothing
// reported, and the repair source the same file at offset 0, so that the same verified source
// restores the base once the room is there.
TEST_F(RepairSourceTest, ARestoreWithoutRoomWritesNothingAndKeepsTheRepairSource) {
  const RoomCase cases[] = {
      {"the base alone does not fit", 240 * kPage, 0},
      {"the base fits, the extra bytes do not", 256 * kPage, 65536},
  };
  ASSERT_LT(cases[0].free, base.size());
  ASSERT_GE(cases[1].free, base.size());
  ASSERT_LT(cases[1].free, base.size() + cases[1].extra);
  const std::string made = ours();
  const struct stat source_before = stat_of(made);
  auto source = check_repair_source(made, artifact, {});
  ASSERT_TRUE(source) << source.error().text();
  int n = 0;
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string client = dir / ("client-" + std::to_string(n++));
    ASSERT_EQ(::mkdir(client.c_str(), 0755), 0);
    SmallVolume volume(client, 2u << 20);
    if (!volume.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    reserve_bytes(client + "/filler", free_bytes(client) - c.free);
    ASSERT_EQ(free_bytes(client), c.free);
    const std::string game_pak = client + "/game_pak";
    int reports = 0;
    ProgressSink progress = [&](std::string_view, std::string_view, std::uint64_t, std::uint64_t) {
      ++reports;
    };

    auto refused =
        restore_pristine_base_file(artifact, source.value(), game_pak, c.extra, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RepairSourceError::Kind::InsufficientHeadroom);
    EXPECT_EQ(refused.error().text(),
              "launcher repair source has insufficient advisory disk headroom: need " +
                  std::to_string(base.size() + c.extra) + ", have " + std::to_string(c.free));
    EXPECT_EQ(names_in(client), (std::set<std::string>{"filler", ".game_pak.qelvo-repair.lock"}));
    EXPECT_EQ(free_bytes(client), c.free);
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(same_object_untouched(stat_of(made), source_before));
    EXPECT_EQ(::lseek(source->file.get(), 0, SEEK_CUR), 0);

    ASSERT_EQ(::unlink((client + "/filler").c_str()), 0);
    auto restored = restore_pristine_base_file(artifact, source.value(), game_pak, c.extra, {});
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read_file(game_pak), base);
    EXPECT_EQ(names_in(client), (std::set<std::string>{"game_pak", ".game_pak.qelvo-repair.lock"}));
  }
  EXPECT_TRUE(same_object_untouched(stat_of(made), source_before));
  EXPECT_EQ(identity_of(read_file(made)), source->source);
}

}  // namespace
}  // namespace qelvo::install
