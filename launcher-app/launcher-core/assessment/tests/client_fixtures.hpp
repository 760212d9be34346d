// Clients and signed releases for the assessment tests, made with the release builder once per test
// program: a small pristine client with its catalog, and two release series over it:
//  - "A1" (sequence 1) and "A2" (sequence 2, built on A1, with a direct game archive update from
//    A1's game archive); both change every file;
//  - "E1" (sequence 1, engine libraries left pristine) and "E2" (sequence 2, built on E1, only the
//    client database changed).
// Each test copies what it needs into a fresh folder holding "client" and "data" folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/files/file_records.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::assessment::testing {

using files::TargetId;

struct BuiltRelease {
  std::string dir;  // manifest, manifest.minisig, blobs/, final/
  content_v2::VerifiedRelease release;
};

struct ReleaseWorld {
  std::string root;
  std::string pristine_client;  // the pristine client folder
  std::string catalog_text;
  content_v2::ContentTrustKey key;
  BuiltRelease a1, a2, e1, e2;
};

// Made on first use (about ten seconds) in the build folder and shared by the test programs.
const ReleaseWorld& world();

// "game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll", ... relative to a client folder.
std::string target_file(TargetId t);
// The game-pak artifact of a release (every release of the world has one).
const content_v2::Artifact& game_pak_artifact(const content_v2::VerifiedRelease& release);
// Copies a whole client folder (pristine client or a release's final/).
void copy_client(const std::string& from, const std::string& to);

// One test's folders: `client` (a copy of the pristine client at first) and `data` (the launcher's
// data folder, empty at first).
class ClientCase {
 public:
  ClientCase();
  const std::string& client() const { return client_; }
  const std::string& data() const { return data_; }
  std::string path(TargetId t) const { return client_ + "/" + target_file(t); }
  AssessmentEnvironment environment() const;

  // The client folder replaced by a copy of `source` (the pristine client or a release's final/).
  void use_client(const std::string& source);
  // One target replaced by the file from another client folder (removed when `source` is empty).
  void take_target(TargetId t, const std::string& source_client);
  // One target rewritten with different bytes of the same size.
  void modify_target(TargetId t);
  // One byte of a target changed in place: the same file object, the same size, and afterwards
  // its modification time set to `modified` again (as a write within the same tick leaves it).
  void rewrite_in_place(TargetId t, const files::FileSystemTime& modified);
  // A target's modification time set (its access time left).
  void set_modified(TargetId t, const files::FileSystemTime& modified);
  void remove_target(TargetId t);
  // A zstd repair source of the pristine game archive in the data folder; `extra` is appended.
  void write_repair_source(std::string_view extra = {});
  // The acceptance pin and envelope cache of the data folder accept these releases in order.
  void accept(const std::vector<const content_v2::VerifiedRelease*>& releases);

 private:
  qelvo::testing::TempDir dir_;
  std::string client_;
  std::string data_;
};

// Every "verification-progress" event of a run.
struct RecordedEvent {
  std::string target_id;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};
struct EventLog {
  std::vector<RecordedEvent> events;
  VerificationProgressSink sink() {
    return [this](const VerificationProgressEvent& e) {
      events.push_back(RecordedEvent{std::string(e.target_id), e.completed, e.total});
    };
  }
  std::size_t count(std::string_view target_id) const;
};

// The assessment of the client against `required` through the blocking job (launch.lock taken in
// the case's data folder, the executable check left out).
Result<AssessmentVerdict, std::string> assess(const ClientCase& c,
                                              const content_v2::VerifiedRelease& required,
                                              EventLog* log = nullptr);

}  // namespace qelvo::assessment::testing
