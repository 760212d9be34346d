// Every thread the launcher starts runs its body through start_thread (or run_guarded): a failure
// that escapes the body (an exception) is recorded as a panic, with the place that started the
// thread, and then handed to the thread's `on_panic`, which turns it into the failure of its own
// flow. The process goes on: nothing that escapes a started thread reaches std::terminate.
//
// The recorder is the program's own (the panic log), installed once at start-up; it may be called
// from several threads at once. Without one, a panic is reported on standard error only.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace qelvo::platform {

// Records one panic: where it happened (for a thread, where the thread was started) and its text.
using PanicRecorder = void (*)(const std::source_location& where, std::string_view message);
void set_panic_recorder(PanicRecorder recorder);
void record_panic(std::string_view message,
                  const std::source_location& where = std::source_location::current());

// The text of the exception being handled: what() of a std::exception, else "an exception of
// unknown type escaped". Call only inside a catch block.
std::string escaped_exception_text();

// Turns an escaped failure into the failure of the thread's flow; gets the exception's text.
using OnPanic = std::function<void(const std::string& description)>;

// Runs `body`. What escapes it is recorded (at `where`), then handed to `on_panic` when one is
// given; what escapes `on_panic` is recorded too. Never throws.
void run_guarded(const std::function<void()>& body, const OnPanic& on_panic,
                 const std::source_location& where = std::source_location::current());

// A new thread running `body` through run_guarded, on an alternate signal stack of its own
// (platform/os/signal_stack.hpp) for its whole life. Throws std::system_error when the thread
// cannot be made, as std::thread does.
std::thread start_thread(std::function<void()> body, OnPanic on_panic = {},
                         const std::source_location& where = std::source_location::current());

}  // namespace qelvo::platform
