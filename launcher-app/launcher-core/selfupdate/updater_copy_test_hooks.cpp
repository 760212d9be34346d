#include "launcher-core/selfupdate/updater_copy_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/fault_injection.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::selfupdate::updater_copy_test_hooks {

void after_copy_closed(const std::string& path) {
  if (platform::fault_named(kNotExecutableFault)) {
    (void)::chmod(path.c_str(), 0600);
    return;
  }
  const bool rewrite = platform::fault_named(kRewrittenFault);
  if (!rewrite && !platform::fault_named(kExtendedFault)) return;
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  char byte = 0;
  if (rewrite) {
    if (::pread(fd.get(), &byte, 1, 0) != 1) return;
    byte = static_cast<char>(byte ^ 0x20);
    (void)!::pwrite(fd.get(), &byte, 1, 0);
  } else {
    (void)!::pwrite(fd.get(), &byte, 1, ::lseek(fd.get(), 0, SEEK_END));
  }
}

}  // namespace qelvo::selfupdate::updater_copy_test_hooks
#endif
