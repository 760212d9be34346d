#include "desktop/runtime/record/game_watch_threads.hpp"

#include <algorithm>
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
  // The thread that ended before this one has left its body; joining it here waits at most for
  // its return. A thread joins only a thread that ended before it took the lock, so no two wait
  // for each other. Nothing here allocates.
  std::thread earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::move(ended_);
    const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
      return t.get_id() == std::this_thread::get_id();
    });
    // Absent only when join_all has already taken it, which then joins it.
    if (self != threads_.end()) {
      ended_ = std::move(*self);
      threads_.erase(self);
    }
    --running_;
    changed_.notify_all();
  }
  if (earlier.joinable()) earlier.join();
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

bool GameWatchThreads::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t GameWatchThreads::held() {
  std::lock_guard lock(mutex_);
  return threads_.size() + (ended_.joinable() ? 1 : 0);
}

void GameWatchThreads::join_all() {
  std::vector<std::thread> threads;
  std::thread ended;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    ended = std::move(ended_);
  }
  if (ended.joinable()) ended.join();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void GameWatchThreads::keep_until_exit(HeldClient held) {
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(held));
}

}  // namespace qelvo::runtime
