#include "desktop/runtime/panic_report.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

namespace qelvo::runtime {
namespace {

std::atomic<PanicReporter> g_reporter{nullptr};

}  // namespace

void set_panic_reporter(PanicReporter reporter) { g_reporter.store(reporter); }

void report_panic(std::string_view message, const std::source_location& where) {
  if (PanicReporter reporter = g_reporter.load()) {
    reporter(where, message);
    return;
  }
  std::fprintf(stderr, "thread '<unnamed>' panicked at %s:%u:%u:\n%.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
}

Result<std::string, RuntimeError> run_catching_panics(
    std::string_view command, const std::function<Result<std::string, RuntimeError>()>& body) {
  std::string description;
  try {
    return body();
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "an exception of unknown type escaped";
  }
  report_panic(description);
  return err(RuntimeError::panicked(command, std::move(description)));
}

}  // namespace qelvo::runtime
