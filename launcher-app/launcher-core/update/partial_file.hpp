// The partial file of one blob download while a response body is written into it. Bytes go to the
// file as they arrive; a second thread reads the file back from byte 0 as it grows and hashes what
// it reads, so when the body is complete the whole file has already been read and hashed once
// (size and SHA-256 checked like a re-check of the cache) without a further pass.
//
// Writes never go beyond the blob's size: a chunk that would pass it is refused before any of its
// bytes is written. Every descriptor is close-on-exec; the file is opened without following links.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::update {

// Reads the file behind `fd` from byte 0 up to the length it is told has been written, hashing
// every byte, on a thread of its own. The descriptor stays the caller's.
class FollowingHasher {
 public:
  FollowingHasher(int fd, std::uint64_t already_written);
  ~FollowingHasher();
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  // `written` bytes are now in the file.
  void advance(std::uint64_t written);
  // Waits until `length` bytes are hashed, then looks for one more byte: the digest of exactly
  // `length` bytes, none when the file holds more or fewer bytes, or the read error.
  Result<std::optional<sha256::Digest>, platform::OsError> finish(std::uint64_t length);

 private:
  void run();
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t available_ = 0;
  std::uint64_t hashed_ = 0;
  bool waiting_ = false;  // the hashing thread sleeps until woken
  std::optional<std::uint64_t> final_length_;
  bool stop_ = false;
  bool done_ = false;
  bool short_read_ = false;
  std::optional<platform::OsError> failure_;
  sha256::Hasher hasher_;
  std::optional<sha256::Digest> digest_;
  std::thread thread_;
};

// What the verification of a finished partial file found: the file object that was hashed, for
// the check after publishing.
struct VerifiedPartial {
  platform::FileId id;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

class PartialFileWriter {
 public:
  // Opens the partial file `name` in the folder `dirfd` (`path` is its whole path, for the errors):
  // with offset > 0 the existing file for appending (it must be `offset` bytes long), with offset 0
  // a new file (it must not exist). A link, folder, FIFO or device at the name, or a file that has a
  // second name (a hard link, whose other file would grow by the blob's bytes), is refused as
  // Storage with the "redirected or unsafe" text of `path`, and nothing is written; other
  // failures: Io.
  static Result<std::unique_ptr<PartialFileWriter>, ContentBlobError> open(
      int dirfd, const std::string& name, const std::string& path, std::uint64_t offset,
      const files::FileIdentity& identity);
  ~PartialFileWriter();

  // Appends one chunk: past 64 bits SizeMismatch(size, 2^64 - 1); past the size
  // SizeMismatch(size, written + chunk) before anything is written; a write failure Io.
  Status<ContentBlobError> append(std::string_view chunk);
  std::uint64_t written() const { return written_; }

  // Flushes the data to disk (failure: Io); the hashing continues.
  Status<ContentBlobError> sync();
  // After sync, for a complete body: written must equal the size (else SizeMismatch); then the
  // file's bytes must be the blob (false otherwise). True comes with the hashed file object.
  Result<std::optional<VerifiedPartial>, ContentBlobError> verify();

  int fd() const { return fd_.get(); }

 private:
  PartialFileWriter(platform::UniqueFd fd, std::uint64_t offset, files::FileIdentity identity);
  platform::UniqueFd fd_;
  files::FileIdentity identity_;
  std::uint64_t written_;
  std::uint64_t flushed_mark_;
  std::unique_ptr<FollowingHasher> hasher_;
};

}  // namespace qelvo::update
