#include "platform/base/thread_start.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/os/signal_stack.hpp"

namespace qelvo::platform {
namespace {

std::atomic<PanicRecorder> g_recorder{nullptr};

}  // namespace

void set_panic_recorder(PanicRecorder recorder) { g_recorder.store(recorder); }

void record_panic(std::string_view message, const std::source_location& where) {
  if (PanicRecorder recorder = g_recorder.load()) {
    recorder(where, message);
    return;
  }
  std::fprintf(stderr, "thread '<unnamed>' panicked at %s:%u:%u:\n%.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
}

std::string escaped_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type escaped";
  }
}

void run_guarded(const std::function<void()>& body, const OnPanic& on_panic,
                 const std::source_location& where) {
  std::string description;
  try {
    body();
    return;
  } catch (...) {
    try {
      description = escaped_exception_text();
    } catch (...) {
      // No memory for the text: the panic is recorded without it.
    }
  }
  try {
    record_panic(description, where);
    if (on_panic) on_panic(description);
  } catch (...) {
    try {
      record_panic(escaped_exception_text(), where);
    } catch (...) {
      // Nothing more can be reported; the thread still ends normally.
    }
  }
}

std::thread start_thread(std::function<void()> body, OnPanic on_panic,
                         const std::source_location& where) {
  return std::thread([body = std::move(body), on_panic = std::move(on_panic), where] {
    // A fatal signal on this thread, a stack overflow included, reaches the program's handler.
    const ThreadSignalStack signal_stack;
    run_guarded(body, on_panic, where);
  });
}

}  // namespace qelvo::platform
