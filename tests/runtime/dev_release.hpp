// The dev pristine client's signed release and a local service that serves it, as the driver
// tests set them up. Include only from targets that link release_builder and qelvo_test_service.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "driver_harness.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {

// Builds the release of the dev pristine client into `out`, signed with the dev content key.
inline ChildResult build_dev_release(const std::filesystem::path& out) {
  return run_child({QELVO_PYTHON3, QELVO_RELEASE_BUILDER, "release", "--pristine",
                    QELVO_DEV_PRISTINE_DIR, "--key",
                    std::string(QELVO_DEV_TRUST_DIR) + "/content.key", "--out", out.string()},
                   {{"PATH", env_or("PATH", "/usr/bin:/bin")}, {"HOME", env_or("HOME", "/tmp")}},
                   "", std::chrono::seconds(120));
}

// A local service under the dev certificate authority that serves the release in `release_dir`
// and knows one account.
inline std::unique_ptr<test_service::TestService> dev_release_service(
    const std::filesystem::path& release_dir, const std::string& user,
    const std::string& password) {
  test_service::ServiceOptions options;
  options.ca_cert_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.pem";
  options.ca_key_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.key";
  auto service = std::make_unique<test_service::TestService>(options);
  service->serve_release(test_service::ReleaseSite{release_dir, {}});
  service->add_account(test_service::Account{user, password, false});
  return service;
}

}  // namespace qelvo::testing
