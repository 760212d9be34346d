// A command body's request that the launcher process end with an exit code: the program that runs
// the runtime (the window, or the headless driver) decides how it ends; the runtime never ends the
// process itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace qelvo::runtime {

class ExitRequest {
 public:
  using Handler = std::function<void(int exit_code)>;

  // Where requests go; without a handler a request is dropped.
  void set_handler(Handler handler);
  // Hands `exit_code` to the handler on the calling thread.
  void request(int exit_code) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Handler> handler_;
};

}  // namespace qelvo::runtime
