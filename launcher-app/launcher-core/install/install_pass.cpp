#include "launcher-core/install/install_pass.hpp"

#include <unistd.h>

#include <array>

#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/install/digests.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::install {
namespace {

Status<ClientUpdateError> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(ClientUpdateError::io(platform::OsError::last()));
  return ok_unit;
}

constexpr std::array<TargetId, 4> kInstallOrder{TargetId::GamePak, TargetId::CryRenderD3d10,
                                                TargetId::CrySystem, TargetId::ClientCompact};

}  // namespace

Status<ClientUpdateError> install_staged_target(const VerifiedTargetFile& entry,
                                                TargetChecks& checks,
                                                const ProgressSink& progress) {
  if (auto same = checks.reopen_unchanged_file(entry); !same) return same;
  if (auto r = rewind(entry.file.get()); !r) return r;
  if (entry.target == TargetId::GamePak) return ok_unit;
  auto hashed = checks.hash_target_with_progress(entry.file.get(), entry.target,
                                                 entry.identity.size, true, progress);
  if (!hashed) return err(std::move(hashed.error()));
  if (hashed->bytes != entry.identity.size ||
      !digest_matches_hex(hashed->digest, entry.identity.sha256)) {
    return err(ClientUpdateError::prepared_target_mismatch(entry.target));
  }
  if (auto same = checks.reopen_unchanged_file(entry); !same) return same;
  if (entry.target == TargetId::ClientCompact) {
    if (auto failure = checks.check_client_database(entry.path)) {
      return err(ClientUpdateError::compact_database_invalid(std::move(*failure)));
    }
    if (auto same = checks.reopen_unchanged_file(entry); !same) return same;
  }
  return rewind(entry.file.get());
}

Result<VerifiedTargets, ClientUpdateError> verify_fixed_targets(const std::string& root,
                                                                PreparedTargets& prepared,
                                                                TargetChecks& checks,
                                                                const ProgressSink& progress) {
  VerifiedTargets installed;
  std::uint64_t step = 0;
  for (TargetId t : kInstallOrder) {
    report(progress, target_progress_id(t), files::target_id_json(t), step, kInstallOrder.size());
    ++step;
    auto node = prepared.extract(t);
    if (node.empty()) return err(ClientUpdateError::prepared_target_missing(t));
    PreparedTarget entry = std::move(node.mapped());
    if (entry.kind == PreparedTarget::Kind::Stage) {
      auto placed = checks.verify_target_at_path(root, std::move(entry), progress);
      if (!placed) return err(std::move(placed.error()));
      installed.insert_or_assign(t, std::move(placed.value()));
    } else {
      if (auto ok = install_staged_target(entry.file, checks, progress); !ok) {
        return err(std::move(ok.error()));
      }
      installed.insert_or_assign(t, std::move(entry.file));
    }
  }
  return installed;
}

Result<VerifiedTargetFile, ClientUpdateError> bind_verified_handle(
    const std::string& final_path, const files::FileIdentity& expected, platform::UniqueFd file,
    TargetChecks& checks) {
  auto st = platform::status_of(file.get());
  if (!st) return err(ClientUpdateError::io(st.error()));
  if (st->size != expected.size) {
    return err(ClientUpdateError::prepared_target_mismatch(TargetId::GamePak));
  }
  auto stamp = files::file_change_stamp_of(file.get());
  if (!stamp) return err(ClientUpdateError::storage(stamp.error()));
  VerifiedTargetFile bound{TargetId::GamePak, final_path, expected, stamp.value(), std::move(file)};
  if (auto same = checks.reopen_unchanged_file(bound); !same) return err(std::move(same.error()));
  if (auto r = rewind(bound.file.get()); !r) return err(std::move(r.error()));
  return bound;
}

}  // namespace qelvo::install
