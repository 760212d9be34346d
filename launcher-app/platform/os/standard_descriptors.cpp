#include "platform/os/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qelvo::platform {

void open_missing_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free number is `fd` itself, as every number below it is open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd > 2) ::close(null_fd);
  }
}

}  // namespace qelvo::platform
