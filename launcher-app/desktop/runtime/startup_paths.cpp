#include "desktop/runtime/startup_paths.hpp"

#include <sys/stat.h>

#include <utility>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/locks/own_folder.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/error.hpp"
#include "platform/os/known_folders.hpp"

namespace qelvo::runtime {

using files::ContentFileError;

std::optional<std::string> local_app_data_folder() {
  auto local = platform::local_app_data_dir();
  if (!local || !utf8::is_valid(*local)) return std::nullopt;
  return std::move(*local);
}

Result<std::string, ContentFileError> ensure_directory(const std::string& path) {
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(std::move(absolute).error());
  auto folder = locks::open_own_folder(*absolute);
  if (!folder) {
    if (folder.error().kind == platform::WalkError::Kind::Unsafe) {
      return err(ContentFileError::unsafe_path(*absolute));
    }
    return err(ContentFileError::io_error(std::move(folder).error().error));
  }
  return std::move(folder->path);
}

std::optional<std::string> locate_helper_executable(const std::optional<std::string>& first_dir,
                                                    const std::string& second_dir,
                                                    const std::string& name) {
  auto is_file = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  if (first_dir) {
    std::string candidate = files::join_path(*first_dir, name);
    if (is_file(candidate)) return candidate;
  }
  std::string candidate = files::join_path(second_dir, name);
  if (is_file(candidate)) return candidate;
  return std::nullopt;
}

std::string DownloadLinkError::text() const {
  switch (kind) {
    case Kind::Invalid:
      return "the supported client download URL is invalid";
    case Kind::NoPath:
      return "the supported client download URL has no path";
    case Kind::NotAnExactShare:
      return "the supported client download URL must be an exact HTTPS " + host +
             " file or folder share";
  }
  return {};
}

Result<url::Url, DownloadLinkError> validate_supported_client_download_url(std::string_view link,
                                                                           std::string_view host) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  const bool trimmed = !link.empty() && !is_blank(link.front()) && !is_blank(link.back());
  auto parsed =
      trimmed ? url::parse(link)
              : Result<url::Url, url::UrlError>(err(url::UrlError{url::UrlErrorKind::EmptyHost}));
  if (!parsed) return err(DownloadLinkError{DownloadLinkError::Kind::Invalid, {}});
  const url::Url& u = *parsed;
  if (u.cannot_be_a_base || !u.path.starts_with("/")) {
    return err(DownloadLinkError{DownloadLinkError::Kind::NoPath, {}});
  }
  const DownloadLinkError exact{DownloadLinkError::Kind::NotAnExactShare, std::string(host)};
  std::string_view rest = std::string_view(u.path).substr(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err(exact);
  const std::string_view kind = rest.substr(0, slash);
  const std::string_view id = rest.substr(slash + 1);
  if ((kind != "file" && kind != "folder") || id.empty() ||
      id.find('/') != std::string_view::npos) {
    return err(exact);
  }
  if (u.scheme != "https" || u.host != host || !u.username.empty() || !u.password.empty() ||
      u.port || u.query || !u.fragment || u.fragment->empty()) {
    return err(exact);
  }
  return u;
}

}  // namespace qelvo::runtime
