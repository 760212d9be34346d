#include "desktop/runtime/record/exit_request.hpp"

#include <utility>

namespace qelvo::runtime {

void ExitRequest::set_handler(Handler handler) {
  auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(shared);
}

void ExitRequest::request(int exit_code) const {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(exit_code);
}

}  // namespace qelvo::runtime
