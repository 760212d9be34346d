// The panic log: every fatal programming error (a start-up failure, an escaped exception, a fatal
// signal) is appended to logs/panic.log as a record that begins "=== panic at unix <seconds> ===",
// followed by its description and a backtrace, and then reported on standard error. An exception
// that escapes a thread without a handler of its own (the main thread's) ends the process with exit
// code 101, as `panic` does; a fatal signal ends it by that signal.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qelvo::launcher {

// Installs the handlers that record panics in `log_dir` (none: panics are only reported on
// standard error): the terminate handler and the fatal-signal handlers. Call it once, on the main
// thread, before other threads start: it gives that thread an alternate signal stack (the threads
// platform::start_thread starts have their own), so a stack overflow is recorded as well, and
// readies backtrace() so that the signal handler makes only async-signal-safe calls.
void install_panic_hook(std::optional<std::string> log_dir);

// "panicked at <file>:<line>:<column>" and, with a message, ":\n<message>".
std::string panic_description(const std::source_location& where, std::string_view message);

// Appends one record to <log_dir>/panic.log; the folders are made when missing. `log_dir` is the
// data folder's "logs": the folders above the data folder may be reached through links (as the
// data folder accepts them), while the data folder, "logs" and the file are never opened through a
// link, and a panic.log that has a second name (a hard link) is not written. Failures are ignored.
void write_panic_record(const std::string& log_dir, std::string_view description);

// A panic on the main thread during start-up: the record, the report on standard error, then the
// process ends with exit code 101.
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace qelvo::launcher
