/*
 * Lets realpath allocate the result, so no path length is assumed, and copies it before freeing
 * it.
 */
#include "platform/os/real_path.hpp"

#include <stdlib.h>

namespace qelvo::platform {

Result<std::string, OsError> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return err(OsError::last());
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace qelvo::platform
