// The kind of a Windows client's image, from its PE header: the starter the launcher runs follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "launch_test_support.hpp"
#include "launcher-core/launch/windows_image.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::write_file;
using testing::TempDir;

// "MZ", e_lfanew = 0x80 at 0x3c, then at 0x80 the given signature and machine.
std::string image_with(std::string signature, std::uint16_t machine) {
  std::string bytes(0x80, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3c] = static_cast<char>(0x80);
  bytes += signature;
  bytes += static_cast<char>(machine & 0xff);
  bytes += static_cast<char>(machine >> 8);
  return bytes + std::string(32, '\0');
}

TEST(WindowsImage, TheMachineFieldGivesTheKind) {
  struct Case {
    const char* name;
    std::string bytes;
    WindowsBits bits;
  };
  const std::string pe("PE\0\0", 4);
  const Case cases[] = {
      {"i386", image_with(pe, 0x014c), WindowsBits::x86},
      {"AMD64", image_with(pe, 0x8664), WindowsBits::x64},
      {"ARM64", image_with(pe, 0xaa64), WindowsBits::x64},
      {"another machine", image_with(pe, 0x01c4), WindowsBits::x86},
      {"no PE signature", image_with(std::string("NE\0\0", 4), 0x8664), WindowsBits::x86},
      {"cut inside the header", image_with(pe, 0x8664).substr(0, 0x83), WindowsBits::x86},
      {"shorter than the DOS header", std::string("MZ"), WindowsBits::x86},
      {"e_lfanew past the end", std::string(0x3c, 'M') + std::string("\xff\xff\xff\x7f", 4),
       WindowsBits::x86},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "image.exe";
    write_file(path, c.bytes);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(windows_image_bits(fd.get()), c.bits);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  }
}

}  // namespace
}  // namespace qelvo::launch
