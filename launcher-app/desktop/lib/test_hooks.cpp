#include "desktop/lib/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace qelvo::launcher::hook_points {
namespace {

bool fault_is(std::string_view action) {
  const char* value = std::getenv("QELVO_LAUNCHER_CONFIGURATION_FAULT");
  return value != nullptr && action == value;
}

}  // namespace

int before_work_ahead_thread() {
  const char* value = std::getenv("QELVO_LAUNCHER_WORK_AHEAD_FAULT");
  return value != nullptr && std::string_view(value) == "create" ? EAGAIN : 0;
}

int before_configuration_thread() { return fault_is("create") ? EAGAIN : 0; }

void on_configuration_thread() {
  if (fault_is("throw")) throw std::runtime_error("the configuration's build failed (test fault)");
}

}  // namespace qelvo::launcher::hook_points
#endif
