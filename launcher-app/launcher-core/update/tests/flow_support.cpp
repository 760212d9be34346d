/*
 * Wires one flow test together: a local service, a client with its data folder, the fake host and
 * the environment handed to the update. Host and environment both point at the API client held by
 * the scene's service, so neither may be used once the scene is gone.
 */
#include "flow_support.hpp"

#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/install_marker.hpp"

namespace qelvo::update::testing {

FlowScene::FlowScene() : dir_(scratch_dir("flow")) {
  service_ = start_service(dir_ / "trust");
  // Name and password equal FakeHost's defaults, which refresh_session signs in with.
  service_.service->add_account(test_service::Account{"ann", "pw", false});
  host_.api = service_.api.get();
  host_.state.client_root = client_.client();
  env_.data_dir = client_.data();
  env_.blob_cache_dir = client_.data() + "/content-v2";
  env_.pin_path = client_.data() + "/content-v2-pin.json";
  env_.receipt_path = client_.data() + "/game-pak-verification-v1.json";
  env_.api = service_.api.get();
  env_.trust_key = &world().key;
  env_.catalog_text = world().catalog_text;
}

FlowScene::~FlowScene() {
  // The service was started on a folder under dir_, and members are destroyed only after this
  // body, so it is stopped here before the folder goes.
  service_.service.reset();
  fs::remove_all(dir_);
}

void FlowScene::serve(const BuiltRelease& release) {
  service_.service->serve_release(test_service::ReleaseSite{release.dir, {}});
}

::testing::AssertionResult FlowScene::client_is(const BuiltRelease& release) {
  // Stops at the first missing or differing file; extra files in the client folder go unnoticed.
  for (files::TargetId t : files::kTargetIds) {
    const std::string rel = assessment::testing::target_file(t);
    if (!exists(client_.client() + "/" + rel)) {
      return ::testing::AssertionFailure() << rel << " is missing";
    }
    if (read_file(client_.client() + "/" + rel) != read_file(release.dir + "/final/" + rel)) {
      return ::testing::AssertionFailure() << rel << " differs from the release";
    }
  }
  return ::testing::AssertionSuccess();
}

bool FlowScene::marker_present() const {
  return exists(client_.client() + "/" + std::string(install::kInstallMarkerName));
}

std::string FlowScene::error_log() const {
  return read_file(client_.data() + "/logs/launcher-errors.log");
}

std::string FlowScene::repair_source_path() const {
  return client_.data() + "/.qelvo-v2-repair/game-pak-pristine.zst";
}

#ifdef QELVO_TEST_HOOKS
MarkerReads::MarkerReads(std::function<void(int, const std::string&)> on_read) {
  files::test_hooks::set_before_open(
      [count = count_, on_read = std::move(on_read)](const std::string& path) {
        // The leading slash makes the whole file name match, not just its ending.
        if (!path.ends_with("/" + std::string(install::kInstallMarkerName))) return;
        on_read(++*count, path);
      });
}

MarkerReads::~MarkerReads() { files::test_hooks::set_before_open({}); }
#endif

}  // namespace qelvo::update::testing
