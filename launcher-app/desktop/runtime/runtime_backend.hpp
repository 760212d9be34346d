// The shell's back end: every call is started on a worker thread of its own and answered through
// `done`; unknown names are answered "Command <name> not found" at once. A command's answer,
// succeeded or failed, carries the state the command left (commands/page_state.hpp), taken after
// its body and put in its place under the events' ordering lock. An answer made outside a body
// (an unknown name, a thread that could not start, a failure in the answering itself) carries none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/shell/backend.hpp"

namespace qelvo::runtime {

class RuntimeBackend final : public shell::Backend {
 public:
  explicit RuntimeBackend(LauncherRuntime& runtime) : runtime_(runtime) {}
  ~RuntimeBackend() override;

  void invoke(const std::string& command, SecretString args_json,
              std::function<void(shell::CommandReply)> done) override;
  void set_event_sink(shell::EventSink sink) override;
  void set_window_control(shell::WindowControl* window) override;

  // Waits until no command runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void finished();
  LauncherRuntime& runtime_;
  std::atomic<shell::WindowControl*> window_{nullptr};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace qelvo::runtime
