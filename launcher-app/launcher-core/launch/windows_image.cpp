#include "launcher-core/launch/windows_image.hpp"

#include <unistd.h>

#include <cstdint>

namespace qelvo::launch {
namespace {

constexpr off_t kNewHeaderOffsetField = 0x3c;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineArm64 = 0xaa64;

bool read_exact(int fd, void* out, std::size_t size, off_t at) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes + got, size - got, at + static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WindowsBits windows_image_bits(int fd) {
  unsigned char field[4];
  if (!read_exact(fd, field, sizeof field, kNewHeaderOffsetField)) return WindowsBits::x86;
  const std::uint32_t at = static_cast<std::uint32_t>(field[0]) |
                           static_cast<std::uint32_t>(field[1]) << 8 |
                           static_cast<std::uint32_t>(field[2]) << 16 |
                           static_cast<std::uint32_t>(field[3]) << 24;
  unsigned char header[6];
  if (!read_exact(fd, header, sizeof header, static_cast<off_t>(at))) return WindowsBits::x86;
  if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) {
    return WindowsBits::x86;
  }
  const std::uint16_t machine =
      static_cast<std::uint16_t>(header[4] | static_cast<std::uint16_t>(header[5]) << 8);
  return machine == kMachineAmd64 || machine == kMachineArm64 ? WindowsBits::x64 : WindowsBits::x86;
}

}  // namespace qelvo::launch
