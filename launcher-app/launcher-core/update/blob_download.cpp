#include "launcher-core/update/blob_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/update/asset_response.hpp"
#include "launcher-core/update/blob_cache.hpp"
#include "launcher-core/update/blob_test_hooks.hpp"
#include "launcher-core/update/partial_file.hpp"
#include "platform/base/job.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::update {
namespace {

using api::HttpFailure;
using api::ResponseHead;

// What one GET ended with.
struct AttemptOutcome {
  enum class Kind {
    NoResponse,    // the request failed before a response head arrived: `failure`
    Error,         // a check failed: `error`
    Retry,         // a 5xx answer
    RangeRestart,  // a 416 to a range request whose Content-Range names the size
    BodyBroken,    // the body broke off after `written` bytes: `failure`
    Complete,      // the whole body is in the partial file
  };
  Kind kind = Kind::NoResponse;
  std::optional<ContentBlobError> error;
  std::optional<HttpFailure> failure;
  std::uint16_t status = 0;
};

// The response sink of one attempt: it judges the head, then streams the body into the partial
// file (or reads a short error body for a 403).
class AttemptSink final : public api::ResponseSink {
 public:
  AttemptSink(const files::FileIdentity& identity, int dirfd, const BlobCachePaths& paths,
              std::uint64_t& offset, bool range_restart_used, ProgressThrottle& progress)
      : identity_(identity),
        dirfd_(dirfd),
        paths_(paths),
        offset_(offset),
        range_restart_used_(range_restart_used),
        progress_(progress) {}

  bool on_head(const ResponseHead& head) override {
    head_ = head;
    const std::uint16_t status = head.status;
    if (status == 401 || status == 403) {
      error_body_.head_received = true;
      error_body_.head = head;
      plan_ = api::error_body_plan(head);
      // The body is framed here (the request ignores Content-Length): read up to its length. A
      // declared length of 0 is the whole body: the connection, which a server may keep open for
      // its next request, is not waited on.
      if (auto declared = head.content_length()) plan_.exact_length = *declared;
      if (plan_.read && plan_.exact_length == 0u) {
        error_body_complete_ = true;
        return false;
      }
      return plan_.read;
    }
    if (status >= 500 && status <= 599) return stop(AttemptOutcome::Kind::Retry);
    if (status == 200) {
      if (head.header("Content-Range")) return fail(ContentBlobError::invalid_content_range());
      if (offset_ > 0) {
        if (auto r = files::remove_regular_file_if_present(paths_.partial_path); !r) {
          return fail(ContentBlobError::storage(r.error()));
        }
        offset_ = 0;
      }
    } else if (status == 206) {
      if (offset_ == 0) return fail(ContentBlobError::http_status(206));
      if (auto r = parse_asset_content_range(head.header("Content-Range"), offset_, identity_.size);
          !r) {
        return fail(std::move(r).error());
      }
    } else if (status == 416 && offset_ > 0 && !range_restart_used_) {
      if (auto r = content_range_matches_size(head.header("Content-Range"), identity_.size); !r) {
        return fail(std::move(r).error());
      }
      if (auto r = files::remove_regular_file_if_present(paths_.partial_path); !r) {
        return fail(ContentBlobError::storage(r.error()));
      }
      return stop(AttemptOutcome::Kind::RangeRestart);
    } else {
      return fail(ContentBlobError::http_status(status));
    }
    if (auto r = check_asset_response_headers(head, identity_, offset_); !r) {
      return fail(std::move(r).error());
    }
    const auto name = files::split_parent(paths_.partial_path);
    auto writer = PartialFileWriter::open(dirfd_, name ? name->name : paths_.partial_path,
                                          paths_.partial_path, offset_, identity_);
    if (!writer) return fail(std::move(writer).error());
    writer_ = std::move(writer.value());
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (writer_) {
      if (auto r = writer_->append(piece); !r) return fail(std::move(r).error());
      progress_.report(writer_->written());
      // The whole blob is in: the transfer ends here, whatever the connection does next.
      if (writer_->written() == identity_.size) {
        body_complete_ = true;
        return false;
      }
      return true;
    }
    if (error_body_.body.size() + piece.size() > plan_.limit) {
      error_body_.over_limit = true;
      return false;
    }
    error_body_.body.append(piece);
    if (plan_.exact_length && error_body_.body.size() >= *plan_.exact_length) {
      error_body_complete_ = error_body_.body.size() == *plan_.exact_length;
      return false;
    }
    return true;
  }

  // The outcome once the transfer has ended (`sent` as the client returned it).
  AttemptOutcome finish(const Result<api::SendOutcome, HttpFailure>& sent) {
    if (outcome_) return std::move(*outcome_);
    if (!head_) {
      AttemptOutcome o{AttemptOutcome::Kind::NoResponse};
      o.failure = sent ? HttpFailure{HttpFailure::Kind::Request} : sent.error();
      return o;
    }
    if (head_->status == 401 || head_->status == 403) {
      error_body_.body_complete =
          plan_.read && !error_body_.over_limit &&
          (plan_.exact_length ? error_body_complete_ : sent.ok() && !sent->stopped_by_sink);
      if (!error_body_.body_complete && !sent) error_body_.failure = sent.error();
      const api::ApiError e = api::read_error_body(error_body_);
      AttemptOutcome o{AttemptOutcome::Kind::Error};
      o.error = e.kind() == api::ApiError::Kind::PasswordResetRequired
                    ? ContentBlobError::api(e)
                    : ContentBlobError::session_unauthorized();
      return o;
    }
    // A body was being written.
    if (auto s = writer_->sync(); !s) return error_outcome(std::move(s).error());
    if (body_complete_) return AttemptOutcome{AttemptOutcome::Kind::Complete};
    AttemptOutcome o{AttemptOutcome::Kind::BodyBroken};
    // A connection that ended before the blob's bytes arrived is a broken body too.
    o.failure = sent ? HttpFailure{HttpFailure::Kind::Body} : sent.error();
    return o;
  }

  std::unique_ptr<PartialFileWriter> take_writer() { return std::move(writer_); }

 private:
  bool stop(AttemptOutcome::Kind kind) {
    outcome_ = AttemptOutcome{kind};
    outcome_->status = head_ ? head_->status : 0;
    return false;
  }
  bool fail(ContentBlobError e) {
    outcome_ = error_outcome(std::move(e));
    return false;
  }
  static AttemptOutcome error_outcome(ContentBlobError e) {
    AttemptOutcome o{AttemptOutcome::Kind::Error};
    o.error = std::move(e);
    return o;
  }

  const files::FileIdentity& identity_;
  int dirfd_;
  const BlobCachePaths& paths_;
  std::uint64_t& offset_;
  bool range_restart_used_;
  ProgressThrottle& progress_;
  std::optional<ResponseHead> head_;
  std::optional<AttemptOutcome> outcome_;
  api::BodyPlan plan_;
  api::Exchange error_body_;
  bool error_body_complete_ = false;
  bool body_complete_ = false;
  std::unique_ptr<PartialFileWriter> writer_;
};

Status<ContentBlobError> delete_plain(int dirfd, const std::string& path) {
  const auto split = files::split_parent(path);
  if (auto r = platform::unlink_at(dirfd, split ? split->name : path); !r) {
    return err(ContentBlobError::io(r.error()));
  }
  return ok_unit;
}

// Whether the file at `path` (in `dirfd`) has a name besides this one. Writing into such a partial
// file would change the other file too, and publishing it would let the other name change a
// published blob: the caller removes only the cache's name (the other file keeps its bytes) and
// starts over in a new file. The file was just found there under the blob's lock: a failure is Io.
Result<bool, ContentBlobError> has_another_name(int dirfd, const std::string& path) {
  const auto split = files::split_parent(path);
  auto st = platform::own_status_at(dirfd, split ? split->name : path);
  if (!st) return err(ContentBlobError::io(st.error()));
  return st->link_count > 1;
}

Result<bool, ContentBlobError> recheck(const std::string& path, const files::FileIdentity& id) {
  auto checked = run_job([&] { return recheck_cached_blob_job(path, id); });
  if (!checked) return err(ContentBlobError::worker_failed(checked.error().description));
  return std::move(checked).value();
}

// After publishing: the final name must name the file object that was hashed, unchanged;
// otherwise (or without a hashed object) the final file is hashed again in full.
Result<bool, ContentBlobError> recheck_published(const BlobCachePaths& paths, int dirfd,
                                                 const files::FileIdentity& identity,
                                                 const std::optional<VerifiedPartial>& hashed) {
  if (hashed) {
    const auto split = files::split_parent(paths.final_path);
    auto st = platform::own_status_at(dirfd, split ? split->name : paths.final_path);
    if (st && st->is_regular() && st->id == hashed->id && st->size == identity.size &&
        st->size == hashed->size && st->modified_seconds == hashed->modified_seconds &&
        st->modified_nanoseconds == hashed->modified_nanoseconds) {
      return true;
    }
  }
  return recheck(paths.final_path, identity);
}

// How the verified partial file got the final name.
enum class FinalName {
  Linked,  // a hard link: the partial name stays until it is removed
  Moved,   // the file system has no hard links: the partial file was moved to the free final name
  Taken,   // the final name already named a file: nothing changed
};

// Gives the partial file the final name without replacing a file, under the blob's lock (which
// every launcher writer of the final name holds): a hard link, or where the file system has none, a
// move without replacing. The folder is synced after a new name.
Result<FinalName, platform::OsError> give_final_name(int dirfd, const std::string& partial_name,
                                                     const std::string& final_name) {
  auto linked = platform::link_at(dirfd, partial_name, dirfd, final_name);
  if (linked) {
    (void)platform::sync_directory(dirfd);
    return FinalName::Linked;
  }
  if (linked.error().code == EEXIST) return FinalName::Taken;
  if (!platform::means_no_hard_links(linked.error())) return err(linked.error());
  auto moved = platform::rename_no_replace(dirfd, partial_name, dirfd, final_name);
  if (!moved) return err(moved.error());
  return *moved == platform::PublishOutcome::Published ? FinalName::Moved : FinalName::Taken;
}

}  // namespace

Result<DownloadedBlob, ContentBlobError> download_content_blob(const BlobDownloadRequest& rq) {
  const files::FileIdentity& identity = rq.identity;
  if (identity.size < 1 || identity.size > kMaxBlobSize) {
    return err(ContentBlobError::invalid_blob_identity());
  }
  const BlobCachePaths paths = blob_cache_paths(rq.cache_dir, identity.sha256);
  if (auto made = files::ensure_directory_chain(paths.blobs_dir); !made) {
    return err(ContentBlobError::storage(made.error()));
  }
  auto locked = run_job([&] { return lock_blob_cache(paths.lock_path); });
  if (!locked) return err(ContentBlobError::worker_failed(locked.error().description));
  if (!locked.value()) return err(ContentBlobError::storage(locked.value().error()));
  locks::LockFileGuard lock = std::move(locked.value().value());
  auto dir = files::open_directory_checked(paths.blobs_dir);
  if (!dir) return err(ContentBlobError::storage(dir.error()));
  const int dirfd = dir->get();

  ProgressThrottle progress(rq.progress, identity.size, rq.progress_interval);
  const DownloadedBlob done{paths.final_path, identity, false};

  auto final_len = files::regular_file_len(paths.final_path);
  if (!final_len) return err(ContentBlobError::storage(final_len.error()));
  if (final_len->has_value()) {
    auto good = recheck(paths.final_path, identity);
    if (!good) return err(std::move(good).error());
    if (*good) {
      progress.report(identity.size);
      return done;
    }
    if (auto r = delete_plain(dirfd, paths.final_path); !r) return err(std::move(r).error());
  }

  std::uint32_t attempts = 0;
  bool transient_retry_used = false;
  bool range_restart_used = false;
  std::optional<VerifiedPartial> hashed;
  const auto transient_retry = [&]() {
    if (transient_retry_used || attempts >= kMaxBlobAttempts) return false;
    transient_retry_used = true;
    std::this_thread::sleep_for(kTransientRetryDelay);
    return true;
  };

  for (;;) {
    std::uint64_t offset = 0;
    auto partial_len = files::regular_file_len(paths.partial_path);
    if (!partial_len) return err(ContentBlobError::storage(partial_len.error()));
    if (partial_len->has_value()) {
      const std::uint64_t len = **partial_len;
      auto shared = has_another_name(dirfd, paths.partial_path);
      if (!shared) return err(std::move(shared).error());
      if (len == 0 || len > identity.size || *shared) {
        if (auto r = delete_plain(dirfd, paths.partial_path); !r) return err(std::move(r).error());
      } else {
        offset = len;
      }
    }
    if (offset == identity.size) {
      auto good = recheck(paths.partial_path, identity);
      if (!good) return err(std::move(good).error());
      if (*good) break;  // finished earlier but not published
      if (auto r = delete_plain(dirfd, paths.partial_path); !r) return err(std::move(r).error());
      offset = 0;
    }
    progress.report(offset);

    auto url = blob_asset_url(rq.api->base_url(), identity.sha256);
    if (!url) return err(ContentBlobError::api(std::move(url).error()));
    api::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url.value());
    request.headers.emplace_back("Accept-Encoding: identity");
    request.caller_frames_body = true;
    request.sensitive_headers.push_back(api::bearer_header(*rq.access_token));
    if (offset > 0) {
      request.range = std::to_string(offset) + "-";
      request.headers.push_back("If-Range: " + blob_entity_tag(identity.sha256));
    }
    if (attempts >= kMaxBlobAttempts) {
      return err(ContentBlobError::temporarily_unavailable(
          "asset GET attempt budget was exhausted; GET attempts: " + std::to_string(attempts)));
    }
    ++attempts;
    AttemptSink sink(identity, dirfd, paths, offset, range_restart_used, progress);
    auto sent = rq.api->transfer_client().send(request, sink);
    AttemptOutcome outcome = sink.finish(sent);

    switch (outcome.kind) {
      case AttemptOutcome::Kind::NoResponse:
        if (transient_retry()) continue;
        return err(describe_asset_transfer_error(*outcome.failure, attempts));
      case AttemptOutcome::Kind::Error:
        return err(std::move(*outcome.error));
      case AttemptOutcome::Kind::Retry:
        if (!transient_retry_used && attempts <= 2 && transient_retry()) continue;
        return err(ContentBlobError::temporarily_unavailable(
            "asset endpoint returned HTTP " + api::format_http_status(outcome.status) +
            "; GET attempts: " + std::to_string(attempts)));
      case AttemptOutcome::Kind::RangeRestart:
        range_restart_used = true;
        continue;
      case AttemptOutcome::Kind::BodyBroken:
        if (transient_retry()) continue;
        return err(describe_asset_transfer_error(*outcome.failure, attempts));
      case AttemptOutcome::Kind::Complete:
        break;
    }
    std::unique_ptr<PartialFileWriter> writer = sink.take_writer();
    auto verified = writer->verify();
    if (!verified) return err(std::move(verified).error());
    if (!*verified) {
      writer.reset();
      if (auto r = files::remove_regular_file_if_present(paths.partial_path); !r) {
        return err(ContentBlobError::storage(r.error()));
      }
      return err(ContentBlobError::digest_mismatch());
    }
    hashed = **verified;
    break;
  }

  // Publishing: a name that never replaces.
  blob_test_hooks::before_publish(paths.final_path);
  const auto partial_name = files::split_parent(paths.partial_path)->name;
  const auto final_name = files::split_parent(paths.final_path)->name;
  auto given = give_final_name(dirfd, partial_name, final_name);
  if (!given) return err(ContentBlobError::io(given.error()));
  if (*given == FinalName::Taken) {
    auto good = recheck(paths.final_path, identity);
    if (!good) return err(std::move(good).error());
    if (!*good) return err(ContentBlobError::conflicting_final_name());
    hashed.reset();
  }
  auto published = recheck_published(paths, dirfd, identity, hashed);
  if (!published) return err(std::move(published).error());
  if (!*published) return err(ContentBlobError::digest_mismatch());

  DownloadedBlob result = done;
  if (*given != FinalName::Moved && !platform::unlink_at(dirfd, partial_name)) {
    result.partial_cleanup_failed = true;
  }
  progress.report(identity.size);
  progress.flush();
  return result;
}

}  // namespace qelvo::update
