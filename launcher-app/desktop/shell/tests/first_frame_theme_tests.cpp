/*
 * Checks how the page theme is kept in a small file and read back before the page can say which it
 * wants. store_page_theme and read_page_theme work on a fresh temporary folder for each test, and
 * whatever is not exactly a stored word reads as dark.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell/first_frame_theme.hpp"

namespace qelvo::shell {
namespace {

namespace fs = std::filesystem;

class FirstFrameThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qelvo-theme-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(dir_ / kThemeFileName, std::ios::binary | std::ios::trunc) << bytes;
  }
  fs::path dir_;
};

TEST(PageThemeWords, OnlyTheExactWordsAreThemes) {
  EXPECT_EQ(parse_page_theme("light"), PageTheme::Light);
  EXPECT_EQ(parse_page_theme("dark"), PageTheme::Dark);
  // Case, spaces and a line end all count: the word is not trimmed or folded.
  for (const char* other : {"", "Light", "DARK", "light\n", " light", "sepia"})
    EXPECT_EQ(parse_page_theme(other), std::nullopt) << other;
  EXPECT_STREQ(page_background(PageTheme::Dark), "#09090b");
  EXPECT_STREQ(page_background(PageTheme::Light), "#fafaf7");
}

TEST_F(FirstFrameThemeTest, NothingStoredIsDarkAndAStoredThemeIsReadBack) {
  EXPECT_EQ(read_page_theme(dir_), PageTheme::Dark);
  ASSERT_TRUE(store_page_theme(dir_, PageTheme::Light));
  EXPECT_EQ(read_page_theme(dir_), PageTheme::Light);
  ASSERT_TRUE(store_page_theme(dir_, PageTheme::Dark));
  EXPECT_EQ(read_page_theme(dir_), PageTheme::Dark);
  // The data folder is made when missing.
  ASSERT_TRUE(store_page_theme(dir_ / "fresh" / "data", PageTheme::Light));
  EXPECT_EQ(read_page_theme(dir_ / "fresh" / "data"), PageTheme::Light);
}

TEST_F(FirstFrameThemeTest, AnythingButAStoredWordIsDark) {
  for (const std::string& bytes :
       {std::string("Light"), std::string("light\n"), std::string(""), std::string("lig"),
        std::string("light") + std::string(100, ' '), std::string("\xff\xfe", 2)}) {
    put(bytes);
    EXPECT_EQ(read_page_theme(dir_), PageTheme::Dark) << bytes;
  }
}

TEST_F(FirstFrameThemeTest, ALinkOrAFolderInPlaceOfTheFileIsDarkAndNotWrittenThrough) {
  fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "light";
  fs::create_symlink(target, dir_ / kThemeFileName);
  // The link's target says "light", so reading dark shows that the link was not followed.
  EXPECT_EQ(read_page_theme(dir_), PageTheme::Dark);
  EXPECT_FALSE(store_page_theme(dir_, PageTheme::Dark));
  std::string kept;
  std::ifstream(target) >> kept;
  EXPECT_EQ(kept, "light");

  // This removes the link itself, not its target, and frees the name for the folder.
  fs::remove(dir_ / kThemeFileName);
  fs::create_directory(dir_ / kThemeFileName);
  EXPECT_EQ(read_page_theme(dir_), PageTheme::Dark);
  EXPECT_FALSE(store_page_theme(dir_, PageTheme::Light));
}

}  // namespace
}  // namespace qelvo::shell
