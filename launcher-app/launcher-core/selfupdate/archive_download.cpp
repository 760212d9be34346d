#include "launcher-core/selfupdate/archive_download.hpp"

#include <limits>
#include <optional>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/work_files.hpp"
#include "platform/base/job.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fault_injection.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::selfupdate {
namespace {

using Kind = LauncherInstallError::Kind;

// Visible ASCII only (0x21 to 0x7E).
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// An unsigned 64-bit decimal; one leading "+" accepted.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!visible_ascii(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Runs one blocking step of the download as a job whose first step is the test-build job point
// `name`. A job that fails to run (an exception escaped it, such as an allocation failure) is
// answered by the caller as Kind::BackgroundTask.
template <typename F>
auto archive_job(std::string_view name, F&& step) {
  return run_job([&] {
    platform::job_fault_point(name);
    return std::forward<F>(step)();
  });
}

LauncherInstallError background_task_failed() {
  return LauncherInstallError::of(Kind::BackgroundTask);
}

// Receives the response: checks the head, then writes and hashes the body until the signed size.
class ArchiveSink : public api::ResponseSink {
 public:
  ArchiveSink(const LauncherUpdateRelease& release, const std::string& work_dir,
              std::string file_name, const std::function<void(std::uint64_t)>& progress)
      : release_(release),
        work_dir_(work_dir),
        file_name_(std::move(file_name)),
        progress_(progress) {}

  bool on_head(const api::ResponseHead& head) override {
    if (head.status != 200) return fail(LauncherInstallError::status(head.status));
    for (std::string_view encoding : head.headers_named("Content-Encoding")) {
      if (encoding != "identity") return fail(LauncherInstallError::of(Kind::Encoding));
    }
    auto length_text = head.header("Content-Length");
    std::optional<std::uint64_t> length;
    if (length_text) length = parse_length(*length_text);
    if (!length) return fail(LauncherInstallError::of(Kind::NoLength));
    if (*length != release_.size) return fail(LauncherInstallError::of(Kind::LengthMismatch));
    auto file = archive_job("launcher-update-archive-create",
                            [&] { return create_work_file(work_dir_, file_name_, 0600); });
    if (!file) return fail(background_task_failed());
    if (!*file) return fail(LauncherInstallError::system(file->error()));
    file_ = std::move(**file);
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (!file_.valid()) return false;
    if (piece.size() > release_.size - count_) {
      return fail(LauncherInstallError::of(Kind::TooLarge));
    }
    auto written = archive_job("launcher-update-archive-write", [&] {
      return platform::write_all(file_.get(), piece.data(), piece.size());
    });
    if (!written) return fail(background_task_failed());
    if (!*written) return fail(LauncherInstallError::system(written->error()));
    count_ += piece.size();
    hasher_.update(piece);
    progress_(count_);
    // The signed size frames the body: nothing after it is read.
    return count_ < release_.size;
  }

  // Forces the file to disk, then compares length and digest.
  Status<LauncherInstallError> finish() {
    if (failure_) return err(*failure_);
    if (!file_.valid()) return err(LauncherInstallError::of(Kind::EndedEarly));
    auto synced = archive_job("launcher-update-archive-sync",
                              [&] { return platform::sync_file(file_.get()); });
    if (!synced) return err(background_task_failed());
    if (!*synced) return err(LauncherInstallError::system(synced->error()));
    file_.reset();
    if (count_ != release_.size) return err(LauncherInstallError::of(Kind::EndedEarly));
    auto digest = hasher_.finish();
    if (!digest) return err(LauncherInstallError::system(digest.error()));
    if (sha256::to_hex(*digest) != release_.sha256) {
      return err(LauncherInstallError::of(Kind::DigestMismatch));
    }
    return ok_unit;
  }

  const std::optional<LauncherInstallError>& failure() const { return failure_; }

 private:
  bool fail(LauncherInstallError error) {
    failure_ = std::move(error);
    return false;
  }

  const LauncherUpdateRelease& release_;
  const std::string& work_dir_;
  std::string file_name_;
  const std::function<void(std::uint64_t)>& progress_;
  platform::UniqueFd file_;
  std::uint64_t count_ = 0;
  sha256::Hasher hasher_;
  std::optional<LauncherInstallError> failure_;
};

Status<LauncherInstallError> download(const api::ApiClient& api,
                                      const LauncherUpdateRelease& release,
                                      const std::string& work_dir,
                                      const std::function<void(std::uint64_t)>& progress) {
  if (release.filename != kWindowsArchiveName && release.filename != kLinuxArchiveName) {
    return err(LauncherInstallError::api(
        api::ApiError::invalid_response("invalid launcher update archive name")));
  }
  auto url = api::api_endpoint_url(api.base_url(), "/update/" + release.filename);
  if (!url) return err(LauncherInstallError::api(url.error()));

  api::HttpRequest request;
  request.url = url->serialized;
  request.headers.emplace_back("Accept-Encoding: identity");
  request.caller_frames_body = true;
  ArchiveSink sink(release, work_dir, archive_file_name(release), progress);
  auto sent = api.transfer_client().send(request, sink);
  if (sink.failure()) return err(*sink.failure());
  if (!sent) return err(LauncherInstallError::transport(sent.error().description()));
  return sink.finish();
}

}  // namespace

std::string archive_file_name(const LauncherUpdateRelease& release) {
  return std::to_string(release.sequence) + "-" + release.filename;
}

Status<LauncherInstallError> download_launcher_archive(
    const api::ApiClient& api, const LauncherUpdateRelease& release, const std::string& work_dir,
    const std::function<void(std::uint64_t)>& progress) {
  // The removal's own outcome, and a removal job that fails to run, are ignored.
  const auto remove_archive = [&] {
    (void)archive_job("launcher-update-archive-removal", [&] {
      return files::remove_regular_file_if_present(
          files::join_path(work_dir, archive_file_name(release)));
    });
  };
  // Whatever ends the download, a failure answered or one thrown on the way (an allocation
  // failure while a piece is reported), leaves no archive behind.
  std::optional<Status<LauncherInstallError>> downloaded;
  try {
    downloaded.emplace(download(api, release, work_dir, progress));
  } catch (const std::exception&) {
    remove_archive();
    throw;
  }
  if (!*downloaded) remove_archive();
  return std::move(*downloaded);
}

}  // namespace qelvo::selfupdate
