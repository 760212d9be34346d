#include "desktop/runtime/panic_report.hpp"

#include <utility>

namespace qelvo::runtime {

Result<std::string, RuntimeError> run_catching_panics(
    std::string_view command, const std::function<Result<std::string, RuntimeError>()>& body) {
  std::string description;
  try {
    return body();
  } catch (...) {
    description = platform::escaped_exception_text();
  }
  report_panic(description);
  return err(RuntimeError::panicked(command, std::move(description)));
}

}  // namespace qelvo::runtime
