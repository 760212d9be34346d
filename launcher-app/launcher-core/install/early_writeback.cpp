#include "launcher-core/install/early_writeback.hpp"

#include <fcntl.h>

namespace qelvo::install {

void EarlyWriteback::wrote(std::uint64_t n) {
  written_ += n;
  if (written_ - started_ < kWindow) return;
  // A failure here is seen again by the flush that follows the writing.
  (void)::sync_file_range(fd_, static_cast<off64_t>(started_),
                          static_cast<off64_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

}  // namespace qelvo::install
