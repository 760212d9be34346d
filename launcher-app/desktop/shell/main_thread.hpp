// Running work on the GTK main thread from any thread, and knowing whether the window still exists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace qelvo::shell {

// Open while the window exists. Everything posted to the main thread checks it before touching GTK.
struct WindowGate {
  std::atomic<bool> open{true};
};

// Queues `work` on the default main context (never runs it in place, whatever the calling thread).
void post_to_main(std::function<void()> work);

// True on the thread that called mark_main_thread (the thread that runs the GTK loop).
void mark_main_thread();
bool on_main_thread();

}  // namespace qelvo::shell
