// The world the flow tests run in: the release builder's clients and releases (the assessment
// tests' fixtures), one test's client and data folders, the local service in release mode serving
// one release, and the fake runtime host signed in there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client_fixtures.hpp"
#include "fake_host.hpp"
#include "launcher-core/update/runtime_host.hpp"
#include "support.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::update::testing {

using assessment::testing::BuiltRelease;
using assessment::testing::ClientCase;
using assessment::testing::world;

class FlowScene {
 public:
  FlowScene();
  ~FlowScene();

  ClientCase& client() { return client_; }
  FakeHost& host() { return host_; }
  const UpdateEnvironment& env() const { return env_; }
  test_service::TestService& service() { return *service_.service; }
  // Serves this release's signed files and blobs.
  void serve(const BuiltRelease& release);
  // The four managed files equal those of `release`'s final client.
  ::testing::AssertionResult client_is(const BuiltRelease& release);
  bool marker_present() const;
  std::string error_log() const;
  std::string repair_source_path() const;

 private:
  fs::path dir_;
  ClientCase client_;
  ServiceClient service_;
  FakeHost host_;
  UpdateEnvironment env_;
};

#ifdef QELVO_TEST_HOOKS
// While it lives, every opening of an install marker file for reading is counted (the marker is
// only ever read whole, through the safe-file open), and `on_read` runs with the number of that
// opening (1-based) and the marker's path just before the opening is made.
class MarkerReads {
 public:
  explicit MarkerReads(std::function<void(int, const std::string&)> on_read);
  ~MarkerReads();
  MarkerReads(const MarkerReads&) = delete;
  MarkerReads& operator=(const MarkerReads&) = delete;
  int count() const { return *count_; }

 private:
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};
#endif

}  // namespace qelvo::update::testing
