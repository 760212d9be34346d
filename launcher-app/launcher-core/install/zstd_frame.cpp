#include "launcher-core/install/zstd_frame.hpp"

#include <unistd.h>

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

namespace {

// Where the fields of a frame header lie, from its descriptor byte (a frame without a dictionary
// id): magic (4 bytes), descriptor (1), the window descriptor (1, absent in a single-segment
// frame), then the content size field of 0, 1, 2, 4 or 8 bytes.
struct FrameHeaderLayout {
  std::size_t content_size_offset = 0;
  std::size_t content_size_bytes = 0;
  std::size_t header_size = 0;
};

FrameHeaderLayout frame_header_layout(unsigned char descriptor) {
  const bool single_segment = (descriptor & 0x20) != 0;
  static constexpr std::size_t kFieldBytes[4] = {0, 2, 4, 8};
  const unsigned flag = descriptor >> 6;
  FrameHeaderLayout layout;
  layout.content_size_offset = single_segment ? 5 : 6;
  layout.content_size_bytes = (flag == 0 && single_segment) ? 1 : kFieldBytes[flag];
  layout.header_size = layout.content_size_offset + layout.content_size_bytes;
  return layout;
}

// The little-endian content size field; the 2-byte form counts from 256.
std::uint64_t content_size_field(const unsigned char* field, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) value = value << 8 | field[i - 1];
  return bytes == 2 ? value + 256 : value;
}

}  // namespace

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
  // The content size is read from the header's own field: every 64-bit value is a declared size,
  // the two largest included (which the library's content-size query cannot tell apart from its
  // "unknown" and "error" markers).
  const FrameHeaderLayout layout = frame_header_layout(descriptor);
  if (n < layout.header_size) {
    return err(RepairSourceError::frame_rejected("invalid or incomplete zstd frame header"));
  }
  if (layout.content_size_bytes == 0) {
    return err(RepairSourceError::frame_rejected("zstd frame content size is required"));
  }
  const std::uint64_t content =
      content_size_field(header + layout.content_size_offset, layout.content_size_bytes);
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
