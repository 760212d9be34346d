// What a command answers, and what the client flows it runs answer with.
#pragma once

#include <string>

#include "desktop/runtime/state/runtime_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The JSON result, or the error.
using CommandResult = Result<std::string, RuntimeError>;

}  // namespace qelvo::runtime
