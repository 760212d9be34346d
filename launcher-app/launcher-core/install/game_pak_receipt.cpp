#include "launcher-core/install/game_pak_receipt.hpp"

#include <fcntl.h>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/client_root.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "launcher-core/install/release_bundle.hpp"

namespace qelvo::install {

Status<ClientUpdateError> record_game_pak_receipt(const VerifiedClient& record,
                                                  const content_v2::VerifiedRelease& release,
                                                  const std::string& root,
                                                  const std::string& receipt_path,
                                                  TargetChecks& checks) {
  if (auto running = locks::find_running_client(); !running) {
    return err(ClientUpdateError::running_client(running.error()));
  }
  if (auto bundle = check_sparse_bundle(release.artifacts); !bundle) return bundle;
  if (record.binding.manifestSha256 != release.manifestSha256 ||
      record.binding.sequence != release.sequence) {
    return err(ClientUpdateError::pinned_to_different_release());
  }
  auto layout = open_client_layout(root);
  if (!layout) return err(std::move(layout.error()));
  auto artifact = find_release_artifact(release.artifacts, TargetId::GamePak);
  if (!artifact) return err(std::move(artifact.error()));
  auto held = record.targets.find(TargetId::GamePak);
  if (held == record.targets.end()) {
    return err(ClientUpdateError::prepared_target_missing(TargetId::GamePak));
  }
  const VerifiedTargetFile& game_pak = held->second;
  if (!paths_equal_by_components(game_pak.path, files::join_path(layout->root, "game_pak")) ||
      !(game_pak.identity == artifact.value()->final)) {
    return err(ClientUpdateError::prepared_target_changed(TargetId::GamePak));
  }
  const int copy = ::fcntl(game_pak.file.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(ClientUpdateError::io(platform::OsError::last()));
  VerifiedTargetFile duplicate{game_pak.target, game_pak.path, game_pak.identity, game_pak.stamp,
                               platform::UniqueFd(copy), game_pak.hashed_after};
  if (auto same = checks.reopen_unchanged_file(duplicate); !same) return same;
  auto root_sha256 = client_root_sha256(root);
  if (!root_sha256) return err(ClientUpdateError::io(root_sha256.error()));
  const ReceiptOutcome outcome =
      checks.record_verification_receipt(receipt_path, release, *root_sha256,
                                         game_pak.identity, game_pak.stamp, game_pak.hashed_after);
  switch (outcome.kind) {
    case ReceiptOutcome::Kind::Recorded:
      break;
    case ReceiptOutcome::Kind::Invalid:
      return err(ClientUpdateError::receipt_not_recorded(
          "the game archive verification receipt is invalid"));
    case ReceiptOutcome::Kind::Failed:
      return err(ClientUpdateError::receipt_not_recorded(
          "the game archive verification receipt could not be accessed: " + outcome.failure));
  }
  if (auto same = checks.reopen_unchanged_file(duplicate); !same) {
    (void)files::remove_regular_file_if_present(receipt_path);  // outcome ignored: the change wins
    return same;
  }
  return ok_unit;
}

}  // namespace qelvo::install
