// The local application data folder must be usable as text: a path that is not valid UTF-8 stops
// start-up with "unknown path" before anything is created there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/runtime/build_runtime.hpp"
#include "desktop/runtime/startup_paths.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

namespace fs = std::filesystem;

// Sets XDG_DATA_HOME for one test and puts the previous value back.
class DataHome {
 public:
  explicit DataHome(const std::string& value) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", value.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class DataFolderPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  qelvo::testing::TempDir scratch_;
  fs::path dir_;
};

TEST_F(DataFolderPathTest, APathThatIsNotUtf8IsAnUnknownPath) {
  const std::string data_home = (dir_ / "data-\xFF-home").string();
  DataHome env(data_home);
  EXPECT_FALSE(local_app_data_folder().has_value());
  auto built = build_launcher_runtime(RuntimeBuildValues{});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text, "unknown path");
  EXPECT_EQ(built.error().exit_code, 101);
  EXPECT_FALSE(fs::exists(fs::path(data_home)));
}

TEST_F(DataFolderPathTest, AUtf8PathIsTheFolder) {
  const std::string data_home = (dir_ /
                                 "donn\xC3\xA9"
                                 "es")
                                    .string();
  DataHome env(data_home);
  EXPECT_EQ(local_app_data_folder(), data_home);
}

}  // namespace
}  // namespace qelvo::runtime
