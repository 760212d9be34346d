// The download of one content blob into the blob cache, or finding it there already:
//  - a verified copy in the cache is used as it is; a wrong one is deleted and fetched again;
//  - an unfinished download continues from the end of its partial file with a range request that
//    the service may honour only for the very same content (If-Range with the blob's entity tag);
//    a partial file that has another name (a hard link) is neither continued nor published: only
//    its name in the cache is removed, the other name keeps its bytes, and the download starts at
//    0;
//  - a transient failure (no response, a server error, a broken body) is retried once after
//    250 ms; a 416 to a range request restarts at once from byte 0 (once); a blob costs at most
//    three GET requests;
//  - every response head is checked before a byte is written, byte counts while streaming, and the
//    whole file's size and SHA-256 before it gets its final name;
//  - the final name is a hard link that never replaces a file, so a published blob never changes.
// The per-blob lock is held from before the first look at the blob's files until the call
// returns. A failure leaves the final name untouched (or absent) and may leave a partial file that
// the next call continues. Blocking: run it on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "launcher-core/update/progress_throttle.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::update {

// The largest blob: 1 GiB + 1 MiB + 24 bytes, the bound of a sparse-v1 blob.
inline constexpr std::uint64_t kMaxBlobSize = 1074790424;
inline constexpr std::chrono::milliseconds kTransientRetryDelay{250};
inline constexpr std::uint32_t kMaxBlobAttempts = 3;

struct DownloadedBlob {
  std::string final_path;
  files::FileIdentity identity;
  bool partial_cleanup_failed = false;  // the partial file could not be removed; the blob is good
};

struct BlobDownloadRequest {
  files::FileIdentity identity;
  std::string cache_dir;  // the blob cache folder ("content-v2" in the data folder)
  const api::ApiClient* api = nullptr;
  const SecretString* access_token = nullptr;
  // Bytes of this blob that are in the cache, coalesced (see ProgressThrottle): they go down only
  // when the download starts again from byte 0 (a 200 answered to a range request, a 416).
  std::function<void(std::uint64_t)> progress;
  // The least time between two rising counts passed on before the end.
  std::chrono::milliseconds progress_interval = kProgressInterval;
};

Result<DownloadedBlob, ContentBlobError> download_content_blob(const BlobDownloadRequest& request);

}  // namespace qelvo::update
