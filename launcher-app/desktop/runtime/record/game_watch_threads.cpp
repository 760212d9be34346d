#include "desktop/runtime/record/game_watch_threads.hpp"

#include <utility>

namespace qelvo::runtime {

void GameWatchThreads::start(std::function<void()> body, platform::OnPanic on_panic,
                             const std::source_location& where) {
  std::lock_guard lock(mutex_);
  threads_.reserve(threads_.size() + 1);  // the push below cannot fail once the thread runs
  // The count goes down only after the body and its failure handling have both ended.
  auto counted = [this, body = std::move(body), on_panic = std::move(on_panic), where] {
    platform::run_guarded(body, on_panic, where);
    thread_ended();
  };
  threads_.push_back(platform::start_thread(std::move(counted), {}, where));
  ++running_;
}

void GameWatchThreads::thread_ended() {
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

bool GameWatchThreads::begin_report() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++reporting_;
  return true;
}

void GameWatchThreads::end_report() {
  std::lock_guard lock(mutex_);
  --reporting_;
  changed_.notify_all();
}

void GameWatchThreads::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool GameWatchThreads::wait_quiet(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return reporting_ == 0; }) && running_ == 0;
}

void GameWatchThreads::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void GameWatchThreads::keep_until_exit(HeldClient held) {
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(held));
}

}  // namespace qelvo::runtime
