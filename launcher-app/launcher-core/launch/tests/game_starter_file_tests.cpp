// The game starter's file in the data folder: written when missing or stale, left alone when it
// holds the launcher's bytes, never written through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "game-starter/game_starter_image.hpp"
#include "launch_test_support.hpp"
#include "launcher-core/launch/game_starter_file.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::read_file;
using qelvo::testing::write_file;
using testing::TempDir;

std::string image_bytes(WindowsBits bits) {
  const auto image =
      bits == WindowsBits::x64 ? game_starter::image_64() : game_starter::image_32();
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each kind has its own file; the two images are different programs.
TEST(GameStarterFile, WrittenWhenMissingOrStaleAndKeptWhenCurrent) {
  EXPECT_NE(image_bytes(WindowsBits::x86), image_bytes(WindowsBits::x64));
  for (const auto& [bits, name] : {std::pair{WindowsBits::x86, "qelvo-game-starter.exe"},
                                   std::pair{WindowsBits::x64, "qelvo-game-starter-64.exe"}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string data = dir / "data";
    auto first = provide_game_starter(data, bits);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, data + "/game-starter/" + name);
    EXPECT_EQ(read_file(*first), image_bytes(bits));
    const ino_t written = inode_of(*first);

    auto again = provide_game_starter(data, bits);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(inode_of(*again), written);

    // An older launcher's starter (other bytes, also of the same size) is replaced.
    for (const std::string& stale :
         {std::string("MZ older"), std::string(image_bytes(bits).size(), 'x')}) {
      write_file(*first, stale);
      auto replaced = provide_game_starter(data, bits);
      ASSERT_TRUE(replaced) << replaced.error().text();
      EXPECT_EQ(read_file(*replaced), image_bytes(bits));
    }
  }
}

TEST(GameStarterFile, ALinkOnTheWayIsRefused) {
  TempDir dir;
  const std::string data = dir / "data", elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, data + "/game-starter");
  auto refused = provide_game_starter(data, WindowsBits::x86);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not write the game starter: "))
      << refused.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace qelvo::launch
