#include "desktop/runtime/process_end.hpp"

#include <cstdio>

namespace qelvo::runtime {

void end_process_now(LauncherRuntime& rt, int exit_code, EndProcess end) {
  rt.wipe_session_secret();
  std::fflush(nullptr);
  end(exit_code);
}

void end_after_window(LauncherRuntime& rt, RuntimeBackend& backend, int exit_code, EndProcess end,
                      std::chrono::milliseconds grace) {
  rt.client_update_cancel.request();
  rt.game_watches.close();
  // Both waits run: a command that ends may still have started a watch (Play), which the second
  // one counts.
  const bool commands_ended = backend.wait_idle(grace);
  const bool watches_ended = rt.game_watches.wait_quiet(grace);
  if (!commands_ended || !watches_ended) end_process_now(rt, exit_code, end);
}

}  // namespace qelvo::runtime
