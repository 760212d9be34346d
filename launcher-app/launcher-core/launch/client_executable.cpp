#include "launcher-core/launch/client_executable.hpp"

#include "launcher-core/launch/hook_points.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "launcher-core/content_v2/catalog.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/real_path.hpp"

namespace qelvo::launch {
namespace {

using platform::FileKind;
using platform::FileStatus;

ExecutableIdentity identity_of(const FileStatus& st) {
  return ExecutableIdentity{st.size, st.modified_seconds, st.modified_nanoseconds, st.id.device,
                            st.id.inode};
}

bool same_size_and_time(const ExecutableIdentity& a, const ExecutableIdentity& b) {
  return a.size == b.size && a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// The folder's own kind (not following it, also when the path ends in "/" or "/.") and its
// canonical form. A path with ".." cannot be examined without following: it is no client folder.
Result<std::string, LaunchError> canonical_plain_folder(const std::string& given) {
  auto lexical = files::absolute_lexical_path(given);
  if (!lexical) {
    if (lexical.error().kind == files::ContentFileError::Kind::Io) {
      return err(LaunchError::file_access(lexical.error().io));
    }
    return err(LaunchError::not_supported_client());
  }
  const std::string& folder = *lexical;
  auto st = platform::own_status(folder);
  if (!st) return err(LaunchError::file_access(st.error()));
  if (st->kind != FileKind::Directory) return err(LaunchError::not_supported_client());
  auto canonical = platform::real_path(folder);
  if (!canonical) return err(LaunchError::file_access(canonical.error()));
  return std::move(*canonical);
}

// What hashing the executable found: its SHA-256 and the kind of image its first bytes show.
struct HashedExecutable {
  sha256::Digest digest{};
  ExecutableImage image = ExecutableImage::Loaded;
};

// The open file from its start, in reads of kExecutableReadChunk bytes.
Result<HashedExecutable, LaunchError> hash_executable(int fd) {
  static constexpr unsigned char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  std::vector<unsigned char> buffer(kExecutableReadChunk);
  sha256::Hasher hasher;
  HashedExecutable out;
  std::uint64_t offset = 0;
  for (;;) {
    auto n = platform::pread_full(fd, buffer.data(), buffer.size(), offset);
    if (!n) return err(LaunchError::file_access(n.error()));
    if (*n == 0) break;
    if (offset == 0 && *n >= sizeof kElfMagic &&
        std::memcmp(buffer.data(), kElfMagic, sizeof kElfMagic) == 0) {
      out.image = ExecutableImage::Native;
    } else if (offset == 0 && *n >= 2 && buffer[0] == 'M' && buffer[1] == 'Z') {
      out.image = ExecutableImage::Windows;
    }
    hasher.update(buffer.data(), *n);
    offset += *n;
    if (*n < buffer.size()) break;
  }
  auto digest = hasher.finish();
  if (!digest) return err(LaunchError::file_access(digest.error()));
  out.digest = *digest;
  return out;
}

// The file the path names now, opened safely (a failure: ExecutableChanged with its text).
Result<platform::UniqueFd, LaunchError> reopen_named_file(const std::string& path) {
  auto reopened = files::open_regular_file(path);
  if (!reopened) return err(LaunchError::executable_changed(reopened.error().text()));
  return std::move(reopened->fd);
}

// Same length and the same 32 bytes, compared in constant time.
bool digest_matches(const sha256::Digest& computed, std::string_view expected_hex) {
  auto expected = sha256::from_hex(expected_hex);
  if (expected_hex.size() != 64 || !expected) return false;
  return CRYPTO_memcmp(computed.data(), expected->data(), computed.size()) == 0;
}

}  // namespace

Status<LaunchError> open_client_directory(const std::string& root, const std::string& folder) {
  auto canonical = canonical_plain_folder(folder);
  if (!canonical) return err(std::move(canonical).error());
  if (!same_path_components(*canonical, folder) || !path_starts_with_components(*canonical, root)) {
    return err(LaunchError::not_supported_client());
  }
  return ok_unit;
}

Status<LaunchError> ensure_path_names_verified_file(const VerifiedExecutable& executable) {
  auto reopened = reopen_named_file(executable.path);
  if (!reopened) return err(std::move(reopened).error());
  auto now_named = platform::status_of(reopened->get());
  if (!now_named) return err(LaunchError::file_access(now_named.error()));
  auto held = platform::status_of(executable.fd.get());
  if (!held) return err(LaunchError::file_access(held.error()));
  const ExecutableIdentity named_id = identity_of(*now_named);
  const ExecutableIdentity held_id = identity_of(*held);
  if (!same_size_and_time(executable.identity, held_id) ||
      !same_size_and_time(executable.identity, named_id) || named_id.device != held_id.device ||
      named_id.inode != held_id.inode) {
    return err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
  }
  return ok_unit;
}

Status<LaunchError> ensure_path_names_untouched_file(const VerifiedExecutable& executable) {
  auto reopened = reopen_named_file(executable.path);
  if (!reopened) return err(std::move(reopened).error());
  auto stamp = files::file_change_stamp_of(reopened->get());
  if (!stamp) return err(LaunchError::file_access(stamp.error().io));
  if (*stamp != executable.stamp) {
    return err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
  }
  return ok_unit;
}

Result<VerifiedExecutable, LaunchError> check_executable_file(const std::string& client_folder,
                                                              std::uint64_t expected_size,
                                                              std::string_view expected_sha256) {
  auto root = canonical_plain_folder(client_folder);
  if (!root) return err(std::move(root).error());
  if (auto bin = open_client_directory(*root, files::join_path(*root, "bin32")); !bin) {
    return err(std::move(bin).error());
  }

  VerifiedExecutable out;
  out.client_folder = *root;
  out.path = files::join_path(*root, kClientExecutableRelativePath);
  auto own = platform::own_status(out.path);
  if (!own) return err(LaunchError::file_access(own.error()));
  if (own->kind == FileKind::Directory || own->kind == FileKind::Symlink) {
    return err(LaunchError::not_supported_client());
  }

  auto opened = files::open_regular_file(out.path);
  if (!opened) return err(LaunchError::executable_changed(opened.error().text()));
  out.fd = std::move(opened->fd);

  auto before = platform::status_of(out.fd.get());
  if (!before) return err(LaunchError::file_access(before.error()));
  auto stamp = files::file_change_stamp_of(out.fd.get());
  if (!stamp) return err(LaunchError::file_access(stamp.error().io));
  out.stamp = std::move(*stamp);
  auto hashed = hash_executable(out.fd.get());
  if (!hashed) return err(std::move(hashed).error());
  const sha256::Digest& digest = hashed->digest;
  out.image = hashed->image;
  hook_points::after_executable_hashed(out.path);
  auto after = platform::status_of(out.fd.get());
  if (!after) return err(LaunchError::file_access(after.error()));
  out.identity = identity_of(*before);
  if (!same_size_and_time(out.identity, identity_of(*after))) {
    return err(LaunchError::executable_changed(LaunchError::kChangedWhileVerified));
  }
  out.content = files::FileIdentity{out.identity.size, sha256::to_hex(digest)};
  if (out.identity.size != expected_size || !digest_matches(digest, expected_sha256)) {
    return err(LaunchError::executable_not_pinned(out.content.sha256));
  }

  if (auto named = ensure_path_names_verified_file(out); !named)
    return err(std::move(named).error());
  const std::string game = files::join_path(*root, "game");
  if (auto g = open_client_directory(*root, game); !g) return err(std::move(g).error());
  if (auto db = open_client_directory(*root, files::join_path(game, "db")); !db) {
    return err(std::move(db).error());
  }
  if (auto named = ensure_path_names_verified_file(out); !named)
    return err(std::move(named).error());
  return out;
}

Result<VerifiedExecutable, LaunchError> verify_client_executable(const std::string& client_folder,
                                                                 std::string_view catalog_text) {
  auto expected =
      content_v2::catalog_target(catalog_text, content_v2::CatalogTargetKind::VelmoranExecutable);
  if (!expected) return err(LaunchError::invalid_configuration(expected.error().text()));
  return check_executable_file(client_folder, expected->size, expected->sha256);
}

Result<VerifiedExecutable, LaunchError> verify_play_executable(
    const settings::LauncherConfig& config, std::string_view catalog_text) {
  if (auto valid = settings::validate_launcher_config(config); !valid) {
    return err(LaunchError::invalid_configuration(valid.error().text()));
  }
  auto expected =
      content_v2::catalog_target(catalog_text, content_v2::CatalogTargetKind::VelmoranExecutable);
  if (!expected) return err(LaunchError::invalid_configuration(expected.error().text()));
  if (!config.client_root) return err(LaunchError::client_not_selected());
  return check_executable_file(*config.client_root, expected->size, expected->sha256);
}

}  // namespace qelvo::launch
