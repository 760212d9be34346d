#include "platform/os/error.hpp"

#include <cstring>

namespace qelvo::platform {

std::string OsError::text() const {
  if (!message.empty()) return message;
  const char* desc = strerrordesc_np(code);
  std::string out = desc ? desc : ("Unknown error " + std::to_string(code));
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

}  // namespace qelvo::platform
