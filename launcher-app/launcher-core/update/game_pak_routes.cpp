#include "launcher-core/update/game_pak_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/receipt_match.hpp"
#include "launcher-core/assessment/receipt_test_hooks.hpp"
#include "launcher-core/assessment/repair_route.hpp"
#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_root.hpp"
#include "launcher-core/install/digests.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_location.hpp"
#include "launcher-core/install/repair_paths.hpp"
#include "launcher-core/install/side_files.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::update {
namespace {

using files::FileIdentity;
using files::TargetId;
using install::ClientUpdateError;

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.size == b.size && a.sha256 == b.sha256;
}

Status<TargetPreparationError> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return err(TargetPreparationError::io(platform::OsError::last()));
  }
  return ok_unit;
}

Result<platform::UniqueFd, TargetPreparationError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(TargetPreparationError::io(platform::OsError::last()));
  return platform::UniqueFd(copy);
}

}  // namespace

std::vector<FileIdentity> game_pak_candidates(const content_v2::VerifiedRelease& release,
                                              const FileIdentity& base,
                                              const FileIdentity& final_identity) {
  std::vector<FileIdentity> out{base};
  if (!same_identity(base, final_identity)) out.push_back(final_identity);
  for (const auto& d : release.directGamePakUpdates) {
    for (const auto& a : release.artifacts) {
      if (a.artifactId == d.artifactId) {
        out.push_back(d.base);
        break;
      }
    }
  }
  return out;
}

Result<GamePakIdentification, TargetPreparationError> identify_game_pak(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& game_pak_path, const FileIdentity& base, const FileIdentity& final_identity,
    const std::string& receipt_path, install::TargetChecks& checks,
    const install::ProgressSink& progress) {
  const std::vector<FileIdentity> candidates = game_pak_candidates(release, base, final_identity);
  auto root_sha256 = install::client_root_sha256(client_root);
  if (!root_sha256) return err(TargetPreparationError::io(root_sha256.error()));

  // A file whose size changed while it was opened is hashed like one the receipt does not name.
  std::optional<install::VerifiedTargetFile> matched;
  auto reused = assessment::match_game_pak_by_receipt(release, *root_sha256, receipt_path,
                                                      game_pak_path, candidates, checks);
  if (!reused) return err(TargetPreparationError::bundle(std::move(reused).error()));
  if (reused->kind == assessment::ReceiptAnswer::Kind::Vouched) {
    matched = std::move(reused->match.file);
  }
  if (!matched) {
    auto hashed = assessment::verify_target_file(TargetId::GamePak, game_pak_path, candidates,
                                                 assessment::VerificationMode::Install, progress);
    if (!hashed) return err(TargetPreparationError::bundle(std::move(hashed).error()));
    if (!hashed->matched()) return GamePakIdentification{};
    matched = std::move(hashed->file);
    (void)assessment::record_verification_receipt(receipt_path, release, *root_sha256,
                                                  matched->identity, matched->stamp,
                                                  matched->hashed_after);
  }

  GamePakIdentification result;
  const FileIdentity identity = matched->identity;
  result.file = std::move(matched);
  if (same_identity(identity, base)) {
    result.kind = GamePakIdentification::Kind::PristineBase;
    return result;
  }
  if (same_identity(identity, final_identity)) {
    result.kind = GamePakIdentification::Kind::InstalledFinal;
    return result;
  }
  for (const auto& d : release.directGamePakUpdates) {
    if (!same_identity(d.base, identity)) continue;
    for (const auto& a : release.artifacts) {
      if (a.artifactId != d.artifactId) continue;
      result.kind = GamePakIdentification::Kind::DirectBase;
      result.direct = d;
      result.direct_artifact = a;
      return result;
    }
  }
  return err(TargetPreparationError::bundle_incomplete());
}

Result<std::optional<platform::UniqueFd>, TargetPreparationError> verify_game_pak_digest(
    const std::string& path, const FileIdentity& expected, const install::ProgressSink& progress) {
  using NoMatch = std::optional<platform::UniqueFd>;
  auto len = files::regular_file_len(path);
  if (!len) return err(TargetPreparationError::storage(len.error()));
  if (!len->has_value() || **len != expected.size) return NoMatch{};
  auto opened = files::open_regular_file(path);
  if (!opened) return err(TargetPreparationError::storage(opened.error()));
  if (opened->size != expected.size) return NoMatch{};
  auto id = files::handle_volume_file_id(opened->fd.get());
  if (!id) return err(TargetPreparationError::storage(id.error()));

  const int fd = opened->fd.get();
  const std::string_view operation = install::target_progress_id(TargetId::GamePak);
  const std::string_view target = files::target_id_json(TargetId::GamePak);
  auto buffer = std::make_unique<char[]>(install::kRepairChunk);
  std::fill_n(buffer.get(), install::kRepairChunk, '\0');
  sha256::Hasher hasher;
  std::uint64_t count = 0;
  install::report(progress, operation, target, 0, expected.size);
  for (;;) {
    auto n = platform::read_some(fd, buffer.get(), install::kRepairChunk);
    if (!n) return err(TargetPreparationError::io(n.error()));
    if (*n == 0) break;
    if (__builtin_add_overflow(count, *n, &count))
      return err(TargetPreparationError::size_overflow());
    hasher.update(buffer.get(), *n);
    install::report(progress, operation, target, count, expected.size);
  }
  assessment::receipt_test_hooks::after_game_pak_hashed(fd, count);
  // A digest the crypto library could not finish is the identity check's own refusal.
  auto finished = hasher.finish();
  if (!finished) return err(TargetPreparationError::identity_mismatch("game_pak digest"));
  if (count != expected.size || sha256::to_hex(*finished) != expected.sha256) return NoMatch{};

  auto now = files::path_volume_file_id(path);
  auto now_len = files::regular_file_len(path);
  if (!now || !now_len || !now_len->has_value() || **now_len != expected.size ||
      !(now.value() == id.value())) {
    return err(TargetPreparationError::path_changed(path));
  }
  if (auto r = rewind(fd); !r) return err(std::move(r).error());
  return NoMatch(std::move(opened->fd));
}

Status<TargetPreparationError> create_repair_source(const content_v2::Artifact& game_pak,
                                                    int pristine_base,
                                                    const std::string& repair_path,
                                                    const std::string& client_root,
                                                    std::uint64_t extra_headroom,
                                                    const install::ProgressSink& progress) {
  auto len = files::regular_file_len(repair_path);
  if (!len) return err(TargetPreparationError::storage(len.error()));
  if (len->has_value()) {
    auto opened = files::open_regular_file(repair_path);
    if (!opened) return err(TargetPreparationError::storage(opened.error()));
    auto st = platform::status_of(opened->fd.get());
    if (!st) {
      return err(TargetPreparationError::storage(files::ContentFileError::io_error(st.error())));
    }
    if (st->link_count != 1) return err(TargetPreparationError::repair_path_conflict(repair_path));
    const files::VolumeFileId id{st->id.device, st->id.inode};
    auto copy = duplicate(opened->fd.get());
    if (!copy) return err(std::move(copy).error());
    auto verified =
        install::verify_repair_source(std::move(copy.value()), repair_path, game_pak, progress);
    if (verified) return ok_unit;
    if (!assessment::repair_source_is_unusable(verified.error())) {
      return err(TargetPreparationError::repair_source(std::move(verified).error()));
    }
    // Held open until it has been compared with its path and removed: a driver that numbers its
    // files anew once nothing holds them open (exFAT through FUSE) could otherwise give it another
    // number in between, and the removal would refuse it.
    if (auto removed = client_locks::remove_stage_if_same(repair_path, id); !removed) {
      return err(TargetPreparationError::storage(removed.error()));
    }
    opened->fd.reset();
  }

  // The extra headroom is for the client's volume: it counts only when the repair source is there.
  auto repair_anchor = install::nearest_existing_ancestor(repair_path);
  if (!repair_anchor) return err(std::move(repair_anchor).error());
  auto client_anchor = install::nearest_existing_ancestor(client_root);
  if (!client_anchor) return err(std::move(client_anchor).error());
  auto repair_volume = install::volume_serial_of(*repair_anchor);
  if (!repair_volume) return err(std::move(repair_volume).error());
  auto client_volume = install::volume_serial_of(*client_anchor);
  if (!client_volume) return err(std::move(client_volume).error());
  const std::uint64_t extra = *repair_volume == *client_volume ? extra_headroom : 0;

  auto base = duplicate(pristine_base);
  if (!base) return err(std::move(base).error());
  if (auto r = rewind(base->get()); !r) return err(std::move(r).error());
  auto created = install::create_repair_source_file(
      game_pak, base->get(), repair_path, extra, progress, install::repair_compression_workers());
  if (!created) return err(TargetPreparationError::repair_source(std::move(created).error()));
  return rewind(pristine_base);
}

Result<platform::UniqueFd, TargetPreparationError> restore_pristine_base(
    const content_v2::Artifact& game_pak, install::VerifiedRepairSource& source,
    const std::string& game_pak_path, std::optional<platform::UniqueFd> confirmed_base,
    std::uint64_t extra_headroom, const install::ProgressSink& progress) {
  if (confirmed_base) return std::move(*confirmed_base);
  auto base = install::check_repair_source_preconditions(game_pak);
  if (!base) return err(TargetPreparationError::repair_source(std::move(base).error()));
  auto already = verify_game_pak_digest(game_pak_path, base.value(), progress);
  if (!already) return err(std::move(already).error());
  if (already->has_value()) return std::move(**already);
  if (auto r = install::remove_stale_file(game_pak_path); !r) return err(std::move(r).error());
  auto restored = install::restore_pristine_base_file(game_pak, source, game_pak_path,
                                                      extra_headroom, progress);
  if (!restored) return err(TargetPreparationError::repair_source(std::move(restored).error()));
  return std::move(restored.value());
}

}  // namespace qelvo::update
