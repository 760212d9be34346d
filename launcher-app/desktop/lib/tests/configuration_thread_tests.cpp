// The configuration thread of the launcher's start-up: the build runs on a thread of its own with
// an 8 MiB stack; a build that fails is recorded in panic.log, one line goes to standard error and
// the start-up answers exit code 101.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::launcher {
namespace {

namespace fs = std::filesystem;

class ConfigurationThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_data_home_) {
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  std::string panic_log() const {
    std::ifstream in(dir_ / "com.velmorancorvane.launcher" / "logs" / "panic.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qelvo::testing::TempDir scratch_;
  fs::path dir_;
  std::optional<std::string> old_data_home_;
};

TEST_F(ConfigurationThreadTest, TheBuildRunsOnAThreadWithAnEightMegabyteStack) {
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  size_t stack = 0;
  ::testing::internal::CaptureStderr();
  const std::optional<int> stop = build_on_large_stack([&] {
    other_thread = pthread_equal(pthread_self(), caller) == 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stop, std::nullopt);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_FALSE(fs::exists(dir_ / "com.velmorancorvane.launcher" / "logs" / "panic.log"));
}

TEST_F(ConfigurationThreadTest, AFailedBuildIsRecordedAndAnswersExitCode101) {
  install_panic_hook(panic_log_folder());
  ::testing::internal::CaptureStderr();
  const std::optional<int> stop =
      build_on_large_stack([] { throw std::runtime_error("the configuration went wrong"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stop, 101);
  // The thread's panic is reported as every panic is, then the start-up's own line follows.
  EXPECT_TRUE(err.starts_with("thread '<unnamed>' panicked at ")) << err;
  EXPECT_TRUE(
      err.ends_with(":\nthe configuration went wrong\n"
                    "the generated application configuration panicked during creation\n"))
      << err;
  const std::string log = panic_log();
  EXPECT_TRUE(log.starts_with("=== panic at unix ")) << log;
  // The description names where the failure was caught: "panicked at <file>:<line>:<column>:".
  EXPECT_NE(log.find(" ===\npanicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("startup.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(":\nthe configuration went wrong\n"), std::string::npos) << log;
  // Exactly one record.
  EXPECT_EQ(log.find("=== panic at unix ", 1), std::string::npos) << log;
}

}  // namespace
}  // namespace qelvo::launcher
