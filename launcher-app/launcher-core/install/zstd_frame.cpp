#include "launcher-core/install/zstd_frame.hpp"

#include <unistd.h>
#include <zstd.h>

#include "platform/os/fd.hpp"

namespace qelvo::install {

Result<std::uint64_t, RepairSourceError> zstd_compress_bound(std::uint64_t n) {
  std::uint64_t bound = 0;
  if (__builtin_add_overflow(n, n >> 8, &bound)) {
    return err(RepairSourceError::overflow("zstd compressed bound"));
  }
  if (n < 131072) bound += (131072 - n) >> 11;  // n is small here: no overflow
  return bound;
}

Status<RepairSourceError> check_zstd_frame_header(int fd, std::uint64_t expected_size) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(RepairSourceError::io(platform::OsError::last()));
  unsigned char header[18] = {};
  auto got = platform::read_full(fd, header, sizeof header);
  if (!got) return err(RepairSourceError::io(got.error()));
  const std::size_t n = got.value();
  const std::uint32_t magic = static_cast<std::uint32_t>(header[0]) |
                              static_cast<std::uint32_t>(header[1]) << 8 |
                              static_cast<std::uint32_t>(header[2]) << 16 |
                              static_cast<std::uint32_t>(header[3]) << 24;
  if (n < 5 || magic != 0xFD2FB528u) {
    return err(RepairSourceError::frame_rejected("not one ordinary zstd frame"));
  }
  const unsigned char descriptor = header[4];
  if (descriptor & 0x18) {
    return err(RepairSourceError::frame_rejected("reserved zstd frame descriptor bits are set"));
  }
  if (!(descriptor & 0x04)) {
    return err(RepairSourceError::frame_rejected("zstd content checksum is required"));
  }
  if (descriptor & 0x03) {
    return err(RepairSourceError::frame_rejected("zstd dictionaries are not allowed"));
  }
  const unsigned long long content = ZSTD_getFrameContentSize(header, n);
  if (content == ZSTD_CONTENTSIZE_ERROR) {
    return err(RepairSourceError::frame_rejected("invalid or incomplete zstd frame header"));
  }
  if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
    return err(RepairSourceError::frame_rejected("zstd frame content size is required"));
  }
  if (content != expected_size) {
    return err(RepairSourceError::size_mismatch("zstd frame content", expected_size, content));
  }
  std::uint64_t window = 0;
  if (descriptor & 0x20) {
    window = expected_size;
  } else {
    if (n == 5) return err(RepairSourceError::frame_rejected("zstd window descriptor is missing"));
    const unsigned w = header[5];
    const std::uint64_t base = std::uint64_t{1} << (10 + (w >> 3));
    window = base + (base / 8) * (w & 7);
  }
  if (window > kRepairWindowLimit) {
    return err(RepairSourceError::window_too_large(window, kRepairWindowLimit));
  }
  return ok_unit;
}

}  // namespace qelvo::install
