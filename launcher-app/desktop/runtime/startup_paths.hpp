// Folders and files that the runtime construction resolves: the data and runtime directories, the
// helper programs beside the launcher and the supported-client download link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/url/url.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The local application data folder, when it can be obtained and its path is valid UTF-8 text;
// none otherwise (start-up then stops with "unknown path").
std::optional<std::string> local_app_data_folder();

// The canonical path of the launcher's own folder `path`, made (with its missing parents) when
// missing (locks::open_own_folder: existing folders above it resolved, nothing below them
// followed). A link, file or other object there: UnsafePath; an existing file above it: the I/O
// error.
Result<std::string, files::ContentFileError> ensure_directory(const std::string& path);

// `first_dir` + name when that is an existing file (links followed; a folder does not count), else
// `second_dir` + name under the same rule, else nothing.
std::optional<std::string> locate_helper_executable(const std::optional<std::string>& first_dir,
                                                    const std::string& second_dir,
                                                    const std::string& name);

// Why the build's supported-client download link was refused.
struct DownloadLinkError {
  enum class Kind {
    Invalid,          // "the supported client download URL is invalid"
    NoPath,           // "the supported client download URL has no path"
    NotAnExactShare,  // "the supported client download URL must be an exact HTTPS <host> file or
                      //  folder share"
  };
  Kind kind = Kind::Invalid;
  std::string host;  // NotAnExactShare

  std::string text() const;
};

// The build's supported-client download link, checked to be an exact HTTPS share of the
// file-hosting service `host`: "/file/<id>" or "/folder/<id>" with a non-empty key fragment.
Result<url::Url, DownloadLinkError> validate_supported_client_download_url(std::string_view link,
                                                                           std::string_view host);

}  // namespace qelvo::runtime
