// The size bound of settings.json: a file above it is refused from its size alone, never read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher-core/settings/settings.hpp"

namespace qelvo::settings {
namespace {

namespace fs = std::filesystem;

const SettingsConstants kConstants{
    "https://api.example.test/",
    "login.example.test",
    "https://dev-api.example.test/",
    "dev-login.example.test",
};

class SettingsSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvo-settings-size-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    path_ = (root_ / "settings.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A file of `size` bytes: the given text, then zero bytes up to the size (sparse).
  void make(const std::string& text, std::uint64_t size) {
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size)), 0);
  }
  std::string load_text() {
    auto r = load_settings(path_, kConstants);
    return r ? "<ok>" : r.error().text();
  }

  fs::path root_;
  std::string path_;
};

constexpr std::uint64_t kLimit = 1u << 20;
const std::string kTooLarge =
    "could not access launcher settings: the settings file is larger than 1048576 bytes";

TEST_F(SettingsSizeTest, AFileAboveTheBoundIsRefusedWithoutBeingRead) {
  make("{}", 40ull << 30);  // 40 GiB, sparse
  EXPECT_EQ(load_text(), kTooLarge);
  make("{}", kLimit + 1);
  EXPECT_EQ(load_text(), kTooLarge);
}

TEST_F(SettingsSizeTest, AFileAtTheBoundIsRead) {
  // White space after the object is allowed, so a file of exactly the bound parses.
  std::string text = "{}";
  text.append(kLimit - text.size(), ' ');
  std::ofstream(path_, std::ios::binary) << text;
  EXPECT_EQ(load_text(), "<ok>");
}

}  // namespace
}  // namespace qelvo::settings
