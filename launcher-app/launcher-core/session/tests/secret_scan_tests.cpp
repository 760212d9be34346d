// When the test program ends, no text the flows produced (error texts, maintenance messages, log
// lines and the error-log files of the tests) may hold the password or a token, in plain or
// JSON-escaped form.
#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace qelvo::session::testing {
namespace {

std::vector<std::string> needles() {
  const api::testing::Secrets& s = secrets();
  std::string escaped;
  for (char c : s.password) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  return {s.password,         escaped, s.access_token, s.refresh_token, s.new_access_token,
          s.new_refresh_token};
}

class FlowSecretScan : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(api::testing::produced_mutex());
    for (const std::string& text : api::testing::produced_texts()) {
      for (const std::string& needle : needles()) {
        EXPECT_EQ(text.find(needle), std::string::npos) << "a secret appears in: " << text;
      }
    }
  }
};

const auto* const kScan = ::testing::AddGlobalTestEnvironment(new FlowSecretScan);

TEST(SessionFlowSecretScanTest, TheScanLooksForEverySecretOfTheRun) {
  for (const std::string& needle : needles()) EXPECT_FALSE(needle.empty());
  record_text(kSessionExpiredText);
  EXPECT_FALSE(api::testing::produced_texts().empty());
}

}  // namespace
}  // namespace qelvo::session::testing
