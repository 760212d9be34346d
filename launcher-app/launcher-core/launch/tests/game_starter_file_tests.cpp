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

std::string image_bytes() {
  const auto image = game_starter::image();
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GameStarterFile, WrittenWhenMissingOrStaleAndKeptWhenCurrent) {
  TempDir dir;
  const std::string data = dir / "data";
  auto first = provide_game_starter(data);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, data + "/game-starter/qelvo-game-starter.exe");
  EXPECT_EQ(read_file(*first), image_bytes());
  const ino_t written = inode_of(*first);

  auto again = provide_game_starter(data);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(inode_of(*again), written);

  // An older launcher's starter (other bytes, also of the same size) is replaced.
  for (const std::string& stale : {std::string("MZ older"), std::string(image_bytes().size(), 'x')}) {
    write_file(*first, stale);
    auto replaced = provide_game_starter(data);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(read_file(*replaced), image_bytes());
  }
}

TEST(GameStarterFile, ALinkOnTheWayIsRefused) {
  TempDir dir;
  const std::string data = dir / "data", elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, data + "/game-starter");
  auto refused = provide_game_starter(data);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not write the game starter: "))
      << refused.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace qelvo::launch
