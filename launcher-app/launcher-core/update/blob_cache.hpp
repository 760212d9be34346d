// The content blob cache: the folder "blobs" under the runtime's blob cache folder ("content-v2"
// in the data folder) holds, per blob, files named by the blob's SHA-256 alone:
//   <sha256>                   the published blob: created only by a hard link from a verified
//                              partial file, never overwritten, deleted when a re-check finds it
//                              wrong;
//   .<sha256>.qelvo-partial    the bytes received so far, from byte 0 of the blob;
//   .<sha256>.qelvo-lock       exclusively locked while a download of the blob runs; never removed.
// The cache has no index and no expiry: a file's name is its identity and every use re-checks the
// content.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

inline constexpr std::size_t kBlobReadChunk = 0x20000;

struct BlobCachePaths {
  std::string blobs_dir;  // <cache folder>/blobs
  std::string final_path;
  std::string partial_path;
  std::string lock_path;
};

// The names of one blob under `cache_dir`, the digest taken as it stands (the signed release's
// validation guarantees its form).
BlobCachePaths blob_cache_paths(const std::string& cache_dir, const std::string& sha256);

// Whether the file at `path` is exactly the blob `identity`, in one pass: a final link, folder or
// other object is Storage; absent, or a size other than identity.size, is false without reading;
// a file that changes after that look (another object or size when opened, another size through
// the open handle) is false; open or read failures are Io; reading stops (false) as soon as more
// than identity.size bytes arrived; at the end size and SHA-256 (compared in constant time) must
// both match. Blocking.
Result<bool, ContentBlobError> recheck_cached_blob_job(const std::string& path,
                                                       const files::FileIdentity& identity);

// The per-blob lock: the lock file opened or created without following links, one link only, an
// exclusive whole-file lock waited for without a time limit, the path re-checked after locking.
// Released when the guard is dropped. Blocking.
Result<locks::LockFileGuard, files::ContentFileError> lock_blob_cache(const std::string& lock_path);

}  // namespace qelvo::update
