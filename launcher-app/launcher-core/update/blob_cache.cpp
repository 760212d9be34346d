#include "launcher-core/update/blob_cache.hpp"

#include <sys/stat.h>

#include <memory>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/digests.hpp"
#include "launcher-core/update/blob_test_hooks.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::update {

BlobCachePaths blob_cache_paths(const std::string& cache_dir, const std::string& sha256) {
  BlobCachePaths p;
  p.blobs_dir = files::join_path(cache_dir, "blobs");
  p.final_path = files::join_path(p.blobs_dir, sha256);
  p.partial_path = files::join_path(p.blobs_dir, "." + sha256 + ".qelvo-partial");
  p.lock_path = files::join_path(p.blobs_dir, "." + sha256 + ".qelvo-lock");
  return p;
}

Result<bool, ContentBlobError> recheck_cached_blob_job(const std::string& path,
                                                       const files::FileIdentity& identity) {
  auto len = files::regular_file_len(path);
  if (!len) return err(ContentBlobError::storage(len.error()));
  if (!len->has_value() || **len != identity.size) return false;

  auto opened = files::open_regular_file(path);
  if (!opened) {
    const files::ContentFileError& e = opened.error();
    if (e.kind == files::ContentFileError::Kind::Io) return err(ContentBlobError::io(e.io));
    // Another object or another size than the one just looked at: not the blob as it stands.
    if (e.kind == files::ContentFileError::Kind::ChangedWhileRead) return false;
    return err(ContentBlobError::storage(e));
  }
  const int fd = opened->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(ContentBlobError::io(platform::OsError::last()));
  if (static_cast<std::uint64_t>(st.st_size) != identity.size) return false;

  const auto expected = sha256::from_hex(identity.sha256);
  if (!expected) return false;
  sha256::Hasher hasher;
  auto buffer = std::make_unique<char[]>(kBlobReadChunk);
  std::uint64_t count = 0;
  for (;;) {
    auto n = platform::read_some(fd, buffer.get(), kBlobReadChunk);
    if (!n) return err(ContentBlobError::io(n.error()));
    if (*n == 0) break;
    if (__builtin_add_overflow(count, *n, &count) || count > identity.size) return false;
    hasher.update(buffer.get(), *n);
    blob_test_hooks::after_recheck_block(path, count);
  }
  if (count != identity.size) return false;
  auto digest = hasher.finish();
  if (!digest) return err(ContentBlobError::io(digest.error()));
  return install::sha256_digests_equal(*digest, *expected);
}

Result<locks::LockFileGuard, files::ContentFileError> lock_blob_cache(
    const std::string& lock_path) {
  return client_locks::lock_file_exclusive(lock_path);
}

}  // namespace qelvo::update
