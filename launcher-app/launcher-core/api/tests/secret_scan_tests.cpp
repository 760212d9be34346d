// At the end of the run, no error text or log line produced by the suite may contain the password,
// a token or the ticket (nor their JSON-escaped forms).
#include <gtest/gtest.h>

#include "api_test_support.hpp"

namespace qelvo::api::testing {
namespace {

class SecretScan : public ::testing::Environment {
 public:
  void TearDown() override {
    const Secrets& s = secrets();
    const std::string escaped_password = [&] {
      std::string out;
      for (char c : s.password) {
        if (c == '"')
          out += "\\\"";
        else
          out += c;
      }
      return out;
    }();
    const std::vector<std::string> needles = {
        s.password,         escaped_password,    s.access_token, s.refresh_token,
        s.new_access_token, s.new_refresh_token, s.ticket};
    std::lock_guard<std::mutex> lock(produced_mutex());
    for (const auto& text : produced_texts()) {
      for (const auto& needle : needles) {
        EXPECT_EQ(text.find(needle), std::string::npos) << "a secret appears in: " << text;
      }
    }
  }
};

const auto* const kScan = ::testing::AddGlobalTestEnvironment(new SecretScan);

TEST(ApiSecretScanTest, TheScanSeesTheTextsOfThisRun) {
  // The texts recorded by the other tests of this process are scanned when it ends; this one makes
  // sure the scan has something of its own to look at.
  record_text(ApiError::invalid_credentials().text());
  EXPECT_FALSE(produced_texts().empty());
}

}  // namespace
}  // namespace qelvo::api::testing
