#include "desktop/runtime/client_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "launcher-core/content_v2/catalog.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/error.hpp"

namespace qelvo::runtime {
namespace {

constexpr char kNotClient[] = "the selected directory is not an r208022 Velmoran client";

std::string access_text(const platform::OsError& e) {
  return "could not access launcher/client files: " + e.text();
}

std::string changed_text(const std::string& cause) {
  return "the selected Velmoran executable changed after verification: " + cause;
}

Result<std::string, std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return err(access_text(platform::OsError::last()));
  return std::string(resolved.get());
}

// A plain folder (not a link), not redirected: its canonical form is the path itself, inside root.
Status<std::string> open_client_directory(const std::string& root, const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return err(access_text(platform::OsError::last()));
  if (!S_ISDIR(st.st_mode)) return err(std::string(kNotClient));
  auto resolved = canonical(folder);
  if (!resolved) return err(std::move(resolved).error());
  if (*resolved != folder || !(folder == root || folder.starts_with(root + "/"))) {
    return err(std::string(kNotClient));
  }
  return ok_unit;
}

}  // namespace

Result<std::string, std::string> verify_client_executable(const std::string& client_root,
                                                          std::string_view catalog_text) {
  auto expected =
      content_v2::catalog_target(catalog_text, content_v2::CatalogTargetKind::VelmoranExecutable);
  if (!expected) return err("launcher configuration is invalid: " + expected.error().text());

  struct stat st {};
  if (::lstat(client_root.c_str(), &st) != 0) return err(access_text(platform::OsError::last()));
  if (!S_ISDIR(st.st_mode)) return err(std::string(kNotClient));
  auto root = canonical(client_root);
  if (!root) return err(std::move(root).error());
  if (auto bin = open_client_directory(*root, files::join_path(*root, "bin32")); !bin) {
    return err(std::move(bin).error());
  }
  const std::string exe = files::join_path(*root, "bin32/velmoran.exe");
  if (::lstat(exe.c_str(), &st) != 0) return err(access_text(platform::OsError::last()));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err(std::string(kNotClient));

  auto opened = files::open_regular_file(exe);
  if (!opened) return err(changed_text(opened.error().text()));
  struct stat before {};
  if (::fstat(opened->fd.get(), &before) != 0) return err(access_text(platform::OsError::last()));
  auto identity = files::identity_of_open_file(*opened, exe);
  if (!identity) {
    const files::ContentFileError& e = identity.error();
    if (e.kind == files::ContentFileError::Kind::Io) return err(access_text(e.io));
    return err(changed_text("the executable changed while it was verified"));
  }
  struct stat after {};
  if (::fstat(opened->fd.get(), &after) != 0) return err(access_text(platform::OsError::last()));
  if (before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec) {
    return err(changed_text("the executable changed while it was verified"));
  }
  if (static_cast<std::uint64_t>(before.st_size) != expected->size ||
      identity->sha256 != expected->sha256) {
    return err("the selected Velmoran executable is not r208022 (SHA-256 " + identity->sha256 +
               "); choose the pinned r208022 client");
  }
  // The path must still name the file that was hashed.
  struct stat named {};
  if (::lstat(exe.c_str(), &named) != 0 || named.st_dev != before.st_dev ||
      named.st_ino != before.st_ino) {
    return err(changed_text(files::ContentFileError::changed_while_read(exe).text()));
  }
  const std::string game = files::join_path(*root, "game");
  if (auto g = open_client_directory(*root, game); !g) return err(std::move(g).error());
  if (auto db = open_client_directory(*root, files::join_path(game, "db")); !db) {
    return err(std::move(db).error());
  }
  return std::move(*root);
}

}  // namespace qelvo::runtime
