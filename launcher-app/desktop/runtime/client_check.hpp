// The check of a selected client folder: a plain folder whose bin32/velmoran.exe has the size and
// SHA-256 that the compiled baseline catalog names, with bin32, game and game/db inside it.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The folder in canonical form, or the launch error's text.
Result<std::string, std::string> verify_client_executable(const std::string& client_root,
                                                          std::string_view catalog_text);

}  // namespace qelvo::runtime
