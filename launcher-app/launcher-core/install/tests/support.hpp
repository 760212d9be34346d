// Fixtures of the install tests: client folders, releases built from file contents, a plain
// implementation of the verification steps the install code calls, a sparse-v1 writer and
// pseudo-random contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::install::testing {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

files::FileIdentity identity_of(std::string_view bytes);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t size, std::uint32_t seed);
// Makes root/bin32, root/game and root/game/db.
void make_client_folders(const std::string& root);
// How many descriptors of this process refer to the file object at `path` (not followed), as a
// test counts them while a step holds that file: 0 when nothing is there.
int descriptors_of(const std::string& path);
// Runs a shell command line (stdin from /dev/null); its exit status.
int run_shell(const std::string& command);
std::string shell_quote(std::string_view text);

// A sparse-v1 patch and the blob that carries it.
struct SparseFixture {
  std::string base;
  std::string target;
  SparseHeader header;
  std::string header_bytes;  // canonical unless a test changes it
  std::string payload;
  std::string blob;          // magic + length + header + payload
};
struct Overwrite {
  std::uint64_t offset;
  std::string bytes;
};
SparseFixture make_sparse(std::string base, const std::vector<Overwrite>& overwrites,
                          std::string append);
// magic + little-endian length + header + payload.
std::string sparse_blob(std::string_view header_bytes, std::string_view payload);

// The contents of the four managed files of one release.
struct ReleaseFiles {
  std::string compact;
  std::string render;
  std::string system;
  SparseFixture game_pak;
};
ReleaseFiles sample_release_files(std::uint32_t seed, std::size_t pak_size = 300000);

// A verified release of those files: three "full" artifacts and a "sparse-v1" game-pak.
content_v2::VerifiedRelease make_release(const ReleaseFiles& files, std::uint64_t sequence = 7);

// The verification steps done plainly: hashing, a replacing rename, the change-stamp re-check, a
// database check that fails with `database_failure` when set, and the receipt as a small file.
class PlainChecks : public TargetChecks {
 public:
  std::optional<std::string> database_failure;
  std::optional<ReceiptOutcome> receipt_outcome;  // what recording answers; none: write the file

  Result<std::optional<VerifiedTargetFile>, ClientUpdateError> verify_target_file(
      TargetId target, const std::string& path, const files::FileIdentity& expected,
      const ProgressSink& progress) override;
  Result<VerifiedTargetFile, ClientUpdateError> verify_target_at_path(
      const std::string& root, PreparedTarget stage, const ProgressSink& progress) override;
  Status<ClientUpdateError> reopen_unchanged_file(const VerifiedTargetFile& file) override;
  Result<sha256::StreamDigest, ClientUpdateError> hash_target_with_progress(
      int fd, TargetId target, std::uint64_t expected_size, bool install,
      const ProgressSink& progress) override;
  std::optional<std::string> check_client_database(const std::string& path) override;
  ReceiptOutcome record_verification_receipt(const std::string& receipt_path,
                                             const content_v2::VerifiedRelease& release,
                                             const std::string& client_root_sha256,
                                             const files::FileIdentity& identity,
                                             const files::FileChangeStamp& stamp,
                                             const std::optional<files::FileSystemTime>&) override;
};

}  // namespace qelvo::install::testing
