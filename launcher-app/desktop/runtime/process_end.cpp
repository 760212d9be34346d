#include "desktop/runtime/process_end.hpp"

#include <cstdio>

namespace qelvo::runtime {

void end_process_now(LauncherRuntime& rt, int exit_code, EndProcess end) {
  rt.wipe_session_secret();
  std::fflush(nullptr);
  end(exit_code);
}

}  // namespace qelvo::runtime
