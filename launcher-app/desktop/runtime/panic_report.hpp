// A failure that escapes a command's body (an exception) is recorded like any other panic, and the
// command answers with an error: the launcher itself goes on. The panics of every other thread
// the launcher starts go the same way (platform/base/thread_start.hpp).
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "desktop/runtime/state/runtime_error.hpp"
#include "platform/base/result.hpp"
#include "platform/base/thread_start.hpp"

namespace qelvo::runtime {

// Records one panic; installed by the program's start-up (the panic log). Without one, the panic
// is only reported on standard error.
using PanicReporter = platform::PanicRecorder;
inline void set_panic_reporter(PanicReporter reporter) { platform::set_panic_recorder(reporter); }
inline void report_panic(std::string_view message,
                         const std::source_location& where = std::source_location::current()) {
  platform::record_panic(message, where);
}

// Runs a command's body. An exception that escapes it is reported as a panic and answered with
// the error Panicked ("command <name> failed unexpectedly: <description>").
Result<std::string, RuntimeError> run_catching_panics(
    std::string_view command, const std::function<Result<std::string, RuntimeError>()>& body);

}  // namespace qelvo::runtime
