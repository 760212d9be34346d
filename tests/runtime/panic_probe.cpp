// A test program: installs the launcher's panic hook, then fails the way its argument says.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "desktop/runtime/panic_report.hpp"
#include "platform/base/thread_start.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PROBE_WATCHES_THE_HEAP 1
#endif
#endif

namespace {

volatile bool g_stop_recursion = false;

// Calls itself until the stack is used up; each frame's bytes are used after the call, so no
// compiler turns the recursion into a loop.
int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursion) return 0;
  return recurse(depth + 1) + frame[0];
}

// Overflows the calling thread's stack, kept at 8 MiB so the overflow comes soon.
void overflow_the_stack() {
  const rlimit limit{8u << 20, 8u << 20};
  (void)::setrlimit(RLIMIT_STACK, &limit);
  std::printf("%d\n", recurse(0));
}

#ifdef PROBE_WATCHES_THE_HEAP
std::atomic<bool> g_heap_forbidden{false};

// Once forbidden, any allocation or release ends the process at once with exit code 3.
void on_heap_use() {
  if (!g_heap_forbidden.load()) return;
  static const char kText[] = "the heap was used after the fault\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(3);
}
void on_allocation(const volatile void*, std::size_t) { on_heap_use(); }
void on_release(const volatile void*) { on_heap_use(); }
#endif

// A fault where the heap must not be touched any more (as inside the allocator): the handler has
// to record it without allocating.
void fault_without_heap() {
#ifdef PROBE_WATCHES_THE_HEAP
  __sanitizer_install_malloc_and_free_hooks(&on_allocation, &on_release);
  g_heap_forbidden.store(true);
#endif
  std::raise(SIGSEGV);
}

}  // namespace

int main(int argc, char** argv) {
  qelvo::launcher::install_panic_hook(qelvo::launcher::panic_log_folder());
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "throw") == 0) {
    // A thread the launcher starts whose body fails: recorded, handed to the thread's own failure
    // handling, and the process goes on.
    std::thread worker = qelvo::platform::start_thread(
        [] { throw std::runtime_error("probe failure on a worker"); },
        [](const std::string& description) { std::printf("handled: %s\n", description.c_str()); });
    worker.join();
    std::printf("went on\n");
  } else if (std::strcmp(mode, "throw-on-main") == 0) {
    // An exception that escapes the main thread: recorded, and the process ends with 101.
    throw std::runtime_error("probe failure on the main thread");
  } else if (std::strcmp(mode, "signal") == 0) {
    std::raise(SIGBUS);
  } else if (std::strcmp(mode, "command") == 0) {
    // A command body that fails unexpectedly: recorded, answered, and the process goes on.
    auto answer = qelvo::runtime::run_catching_panics(
        "get_state", []() -> qelvo::Result<std::string, qelvo::runtime::RuntimeError> {
          throw std::runtime_error("probe failure in a command");
        });
    std::printf("%s\n", answer ? "ok" : answer.error().text().c_str());
  } else if (std::strcmp(mode, "panic") == 0) {
    qelvo::launcher::panic("probe panic");
  } else if (std::strcmp(mode, "fault-without-heap") == 0) {
    fault_without_heap();
  } else if (std::strcmp(mode, "overflow") == 0) {
    overflow_the_stack();
  } else if (std::strcmp(mode, "overflow-on-a-worker") == 0) {
    std::thread worker = qelvo::platform::start_thread([] { overflow_the_stack(); });
    worker.join();
  }
  return 0;
}
