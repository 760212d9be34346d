#include "launcher-core/update/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "launcher-core/install/digests.hpp"
#include "launcher-core/update/blob_cache.hpp"
#include "platform/base/thread_start.hpp"
#include "platform/os/in_place_write.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::update {
namespace {

// Dirty data is handed to writeback every this many bytes, so the final flush has little left.
constexpr std::uint64_t kWritebackStep = 8u << 20;
// A sleeping hashing thread is woken once this much new data waits for it (or at the end), so a
// body that arrives in small pieces does not cost one wake-up per piece.
constexpr std::uint64_t kWakeStep = 1u << 20;

}  // namespace

FollowingHasher::FollowingHasher(int fd, std::uint64_t already_written)
    : fd_(fd), available_(already_written) {
  // A hashing thread that fails unexpectedly (recorded as a panic) ends as one whose read failed.
  thread_ = platform::start_thread(
      [this] { run(); },
      [this](const std::string& description) {
        {
          std::lock_guard lock(mutex_);
          failure_ = platform::OsError::custom("download hashing failed: " + description);
          done_ = true;
        }
        changed_.notify_all();
      });
}

FollowingHasher::~FollowingHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FollowingHasher::advance(std::uint64_t written) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (written <= available_) return;
    available_ = written;
    wake = waiting_ && available_ - hashed_ >= kWakeStep;
  }
  if (wake) changed_.notify_all();
}

void FollowingHasher::run() {
  auto buffer = std::make_unique<char[]>(kBlobReadChunk);
  std::unique_lock lock(mutex_);
  for (;;) {
    waiting_ = true;
    changed_.wait(lock,
                  [this] { return stop_ || final_length_ || available_ - hashed_ >= kWakeStep; });
    waiting_ = false;
    if (stop_) break;
    if (hashed_ < available_) {
      const std::uint64_t at = hashed_;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(available_ - at, kBlobReadChunk));
      lock.unlock();
      auto n = platform::pread_full(fd_, buffer.get(), want, at);
      if (n && *n > 0) hasher_.update(buffer.get(), *n);
      lock.lock();
      if (!n) {
        failure_ = n.error();
        break;
      }
      if (*n < want) {  // the file is shorter than what was written into it
        short_read_ = true;
        break;
      }
      hashed_ += *n;
      continue;
    }
    // Everything written is hashed and the length is final: one more byte means the file grew.
    char probe = 0;
    lock.unlock();
    auto extra = platform::pread_full(fd_, &probe, 1, hashed_);
    lock.lock();
    if (!extra) {
      failure_ = extra.error();
    } else if (*extra != 0 || hashed_ != *final_length_) {
      short_read_ = true;
    } else if (auto digest = hasher_.finish()) {
      digest_ = *digest;
    } else {
      failure_ = digest.error();
    }
    break;
  }
  done_ = true;
  changed_.notify_all();
}

Result<std::optional<sha256::Digest>, platform::OsError> FollowingHasher::finish(
    std::uint64_t length) {
  std::unique_lock lock(mutex_);
  final_length_ = length;
  if (length > available_) available_ = length;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_; });
  if (failure_) return err(*failure_);
  if (short_read_ || !digest_) return std::optional<sha256::Digest>{};
  return digest_;
}

PartialFileWriter::PartialFileWriter(platform::UniqueFd fd, std::uint64_t offset,
                                     files::FileIdentity identity)
    : fd_(std::move(fd)),
      identity_(std::move(identity)),
      written_(offset),
      flushed_mark_(offset),
      hasher_(std::make_unique<FollowingHasher>(fd_.get(), offset)) {}

PartialFileWriter::~PartialFileWriter() { hasher_.reset(); }

Result<std::unique_ptr<PartialFileWriter>, ContentBlobError> PartialFileWriter::open(
    int dirfd, const std::string& name, const std::string& path, std::uint64_t offset,
    const files::FileIdentity& identity) {
  const int flags = offset > 0 ? (O_RDWR | O_APPEND) : (O_RDWR | O_APPEND | O_CREAT | O_EXCL);
  auto fd = platform::open_for_writing_in_place(dirfd, name, flags, 0666);
  if (!fd) {
    if (fd.error().kind == platform::InPlaceError::Kind::Unsafe) {
      return err(ContentBlobError::storage(files::ContentFileError::unsafe_path(path)));
    }
    return err(ContentBlobError::io(fd.error().error));
  }
  auto st = platform::status_of(fd->get());
  if (!st) return err(ContentBlobError::io(st.error()));
  if (st->size != offset)
    return err(ContentBlobError::io(
        platform::OsError::custom("partial download changed while it was opened")));
  return std::unique_ptr<PartialFileWriter>(
      new PartialFileWriter(std::move(fd.value()), offset, identity));
}

Status<ContentBlobError> PartialFileWriter::append(std::string_view chunk) {
  std::uint64_t next = 0;
  if (__builtin_add_overflow(written_, chunk.size(), &next)) {
    return err(
        ContentBlobError::size_mismatch(identity_.size, std::numeric_limits<std::uint64_t>::max()));
  }
  if (next > identity_.size) return err(ContentBlobError::size_mismatch(identity_.size, next));
  if (chunk.empty()) return ok_unit;
  if (auto w = platform::write_all(fd_.get(), chunk.data(), chunk.size()); !w) {
    return err(ContentBlobError::io(w.error()));
  }
  written_ = next;
  hasher_->advance(written_);
  if (written_ - flushed_mark_ >= kWritebackStep) {
    // Start writeback of what is written so far; failures surface at the final flush.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(flushed_mark_),
                            static_cast<off_t>(written_ - flushed_mark_), SYNC_FILE_RANGE_WRITE);
    flushed_mark_ = written_;
  }
  return ok_unit;
}

Status<ContentBlobError> PartialFileWriter::sync() {
  if (auto s = platform::sync_file(fd_.get()); !s) return err(ContentBlobError::io(s.error()));
  return ok_unit;
}

Result<std::optional<VerifiedPartial>, ContentBlobError> PartialFileWriter::verify() {
  if (written_ != identity_.size) {
    return err(ContentBlobError::size_mismatch(identity_.size, written_));
  }
  auto digest = hasher_->finish(written_);
  if (!digest) return err(ContentBlobError::io(digest.error()));
  const auto expected = sha256::from_hex(identity_.sha256);
  if (!*digest || !expected || !install::sha256_digests_equal(**digest, *expected)) {
    return std::optional<VerifiedPartial>{};
  }
  auto st = platform::status_of(fd_.get());
  if (!st) return err(ContentBlobError::io(st.error()));
  if (st->size != identity_.size) return std::optional<VerifiedPartial>{};
  return std::optional<VerifiedPartial>(
      VerifiedPartial{st->id, st->size, st->modified_seconds, st->modified_nanoseconds});
}

}  // namespace qelvo::update
