#include "desktop/runtime/record/launcher_update_context.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/identity.hpp"

namespace qelvo::runtime {

selfupdate::LauncherUpdateContext launcher_update_context_of(const RuntimeFixed& fixed) {
  selfupdate::LauncherUpdateContext c;
  c.api = fixed.api_client.get();
  c.trust_key = fixed.update_public_key ? &*fixed.update_public_key : nullptr;
  c.current_version = std::string(kLauncherVersion);
  c.data_dir = fixed.data_dir;
  c.install_dir = fixed.install_dir;
  c.launcher_executable = fixed.launcher_executable;
  c.updater_executable = fixed.updater_executable;
  c.process_id = static_cast<std::uint32_t>(::getpid());
  return c;
}

}  // namespace qelvo::runtime
