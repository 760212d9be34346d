#include "platform/os/in_place_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/os/fault_injection.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::platform {
namespace {

Err<InPlaceError> unsafe() { return err(InPlaceError{InPlaceError::Kind::Unsafe, {}}); }
Err<InPlaceError> io(OsError error) {
  return err(InPlaceError{InPlaceError::Kind::Io, std::move(error)});
}

}  // namespace

bool is_sole_regular_file(const FileStatus& status) noexcept {
  return status.is_regular() && status.link_count == 1;
}

Status<InPlaceError> require_sole_regular_file(int fd) {
  auto st = status_of(fd);
  if (!st) return io(st.error());
  if (!is_sole_regular_file(*st)) return unsafe();
  return ok_unit;
}

Result<UniqueFd, InPlaceError> open_for_writing_in_place(int dirfd, const std::string& name,
                                                         int flags, mode_t mode) {
  auto fd = open_at(dirfd, name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
  if (!fd) {
    // ELOOP: a final symbolic link; EISDIR: a folder; ENXIO: a FIFO that nobody reads
    // (O_WRONLY | O_NONBLOCK).
    const int code = fd.error().code;
    if (code == ELOOP || code == EISDIR || code == ENXIO) return unsafe();
    return io(fd.error());
  }
  if (auto sole = require_sole_regular_file(fd->get()); !sole) return err(std::move(sole.error()));
  if (flags & O_TRUNC) {
    if (int e = fault_point()) return io(OsError::of(e));
    if (::ftruncate(fd->get(), 0) != 0) return io(OsError::last());
  }
  if (!(flags & O_NONBLOCK)) {
    const int current = ::fcntl(fd->get(), F_GETFL);
    if (current < 0 || ::fcntl(fd->get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
      return io(OsError::last());
    }
  }
  return std::move(*fd);
}

}  // namespace qelvo::platform
