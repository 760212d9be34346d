#include "launcher-core/install/former_side_files.hpp"

#include <fcntl.h>

#include <set>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/side_files.hpp"
#include "platform/base/encoding.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/flock.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install {
namespace {

constexpr std::size_t kDigestLength = 64;

// The names earlier builds gave them: the sparse side files of game_pak's managed stage of the
// release with that digest.
struct FormerNames {
  std::string lock;
  std::string stage;
};
FormerNames former_names(std::string_view digest) {
  const std::string stage_of_release = managed_stage_path("/", TargetId::GamePak, digest);
  const auto name_of = [](const std::string& path) {
    auto split = files::split_parent(path);
    return split ? split->name : path;
  };
  return {name_of(sparse_lock_path(stage_of_release)), name_of(sparse_stage_path(stage_of_release))};
}

// The former lock of `digest`, held: absent when there is none; an error (nothing) when anything
// else is there, when it is held elsewhere, or when its name changed while it was taken.
struct FormerLock {
  bool present = false;
  locks::LockFileGuard guard;
  files::VolumeFileId id;
};
std::optional<FormerLock> hold_former_lock(int root_fd, const std::string& name) {
  auto opened = platform::open_at(root_fd, name, O_RDWR | O_NONBLOCK);
  if (!opened) {
    if (opened.error().is_not_found()) return FormerLock{};
    return std::nullopt;
  }
  auto st = platform::status_of(opened->get());
  if (!st || !st->is_regular() || st->link_count != 1) return std::nullopt;
  auto attempt = platform::try_lock_exclusive(opened->get());
  if (!attempt || *attempt != platform::LockAttempt::Acquired) return std::nullopt;
  FormerLock lock{true, locks::LockFileGuard(std::move(opened.value())),
                  files::VolumeFileId{st->id.device, st->id.inode}};
  auto now = platform::status_of(lock.guard.fd());
  auto own = platform::own_status_at(root_fd, name);
  if (!now || now->link_count != 1 || !own || !own->is_regular() || own->id != st->id) {
    return std::nullopt;
  }
  return lock;
}

// One digest's former stage, then its former lock. True when the lock was removed.
bool clear_digest(int root_fd, const std::string& root, std::string_view digest) {
  const FormerNames names = former_names(digest);
  auto lock = hold_former_lock(root_fd, names.lock);
  if (!lock) return false;
  if (!discard_stale_file(files::join_path(root, names.stage))) return false;
  if (!lock->present) return false;
  return static_cast<bool>(
      client_locks::remove_stage_if_same(files::join_path(root, names.lock), lock->id));
}

}  // namespace

std::optional<std::string> former_sparse_side_file_digest(std::string_view name) {
  const std::string head = ".." + std::string(target_file_name(TargetId::GamePak)) + ".qelvo-v2-";
  if (!name.starts_with(head) || name.size() < head.size() + kDigestLength) return std::nullopt;
  const std::string_view digest = name.substr(head.size(), kDigestLength);
  if (!encoding::is_lower_sha256_hex(digest)) return std::nullopt;
  // The whole name, built as the earlier builds built it.
  const FormerNames names = former_names(digest);
  if (name != names.lock && name != names.stage) return std::nullopt;
  return std::string(digest);
}

void clear_former_sparse_side_files(const std::string& root) {
  auto dir = files::open_directory_checked(root);
  if (!dir) return;
  auto entries = platform::list_directory(dir->get());
  if (!entries) return;
  std::set<std::string> digests;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::Regular) continue;
    if (auto digest = former_sparse_side_file_digest(entry.name)) digests.insert(*digest);
  }
  bool removed = false;
  for (const std::string& digest : digests) {
    removed = clear_digest(dir->get(), root, digest) || removed;
  }
  if (removed) (void)platform::sync_directory(dir->get());
}

}  // namespace qelvo::install
