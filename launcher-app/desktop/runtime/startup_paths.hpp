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

// The canonical path of an existing real folder, made (with its parents) when missing. A link,
// file or other object there: UnsafePath; a folder on the way that is a link: UnsafePath.
Result<std::string, files::ContentFileError> ensure_directory(const std::string& path);

// `first_dir` + name when that is an existing file (links followed; a folder does not count), else
// `second_dir` + name under the same rule, else nothing.
std::optional<std::string> locate_helper_executable(const std::optional<std::string>& first_dir,
                                                    const std::string& second_dir,
                                                    const std::string& name);

// The build's supported-client download link, checked to be an exact HTTPS share of the
// file-hosting service `host`: "/file/<id>" or "/folder/<id>" with a non-empty key fragment.
Result<url::Url, std::string> validate_supported_client_download_url(std::string_view link,
                                                                     std::string_view host);

}  // namespace qelvo::runtime
