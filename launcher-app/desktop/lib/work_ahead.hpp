// Work the launcher starts ahead of need on a thread of its own (the keyring connection while the
// page loads). It is only a head start: whoever needs the result later does the work itself when it
// was not done. So a thread that cannot be made starts nothing and is no failure, and a thread that
// has not ended when the launcher is done with it is left to end on its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace qelvo::launcher {

class WorkAhead {
 public:
  // Starts `work` on a new thread, through platform::start_thread (what escapes it is recorded as a
  // panic). Where the thread cannot be made, nothing runs and started() is false.
  explicit WorkAhead(std::function<void()> work);
  // As settle().
  ~WorkAhead();
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  bool started() const { return started_; }
  // Joins the thread when its work has ended, detaches it otherwise; never waits for the work.
  void settle();

 private:
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  bool started_ = false;
};

}  // namespace qelvo::launcher
