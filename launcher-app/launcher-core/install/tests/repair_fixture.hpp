// The fixture of the repair-source tests: a pristine base of 1000000 bytes (part random, part
// compressible) with its identity, a game-pak artifact whose pristine base it is, our own repair
// source of it, the real zstd tool, decoding to a text, and changes of a file in place.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher-core/install/repair_codec.hpp"
#include "platform/os/fd.hpp"
#include "support.hpp"

namespace qelvo::install::testing {

// Flips the bits `mask` of the byte at `offset` of the file at `path`, in place.
inline void flip_bits(const std::string& path, off_t offset, unsigned char mask) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  unsigned char b = 0;
  ASSERT_EQ(::pread(fd.get(), &b, 1, offset), 1);
  b ^= mask;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, offset), 1);
}

enum class Change { None, Append, Truncate, FlipFirst };

// Changes the file at `path` in place the way a test asks: one byte added at the end, one byte cut
// from the end, or its first byte flipped.
inline void change_file(const std::string& path, Change change) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  switch (change) {
    case Change::None:
      break;
    case Change::Append:
      ASSERT_EQ(::pwrite(fd.get(), "x", 1, st.st_size), 1);
      break;
    case Change::Truncate:
      ASSERT_EQ(::ftruncate(fd.get(), st.st_size - 1), 0);
      break;
    case Change::FlipFirst:
      flip_bits(path, 0, 1);
      break;
  }
}

class RepairSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = random_bytes(600000, 41) + std::string(400000, 'z');  // part compressible
    base_id = identity_of(base);
    write_file(dir / "base", base);
    artifact = make_release(sample_release_files(42, 4096)).artifacts[3];
    artifact.representation.base = base_id;
  }
  int open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    fds.emplace_back(fd);
    return fd;
  }
  // decode_repair_source of the file at `path` against `expected`; "ok" or the error text.
  std::string decode(const std::string& path, const files::FileIdentity& expected) {
    auto r = decode_repair_source(open_read(path), expected, RepairSourcePhase::VerifyingRepairSource, {});
    return r ? "ok" : r.error().text();
  }
  std::string zstd(const std::string& args, const std::string& out) {
    const std::string path = dir / out;
    EXPECT_EQ(run_shell("zstd -q -f " + args + " -o " + shell_quote(path)), 0) << args;
    return path;
  }
  // Writes our repair source of `base` to dir/ours.zst; gives its path.
  std::string ours() {
    const std::string path = dir / "ours.zst";
    platform::UniqueFd stage(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto r = compress_repair_source(open_read(dir / "base"), stage.get(), base_id, {}, 2);
    EXPECT_TRUE(r) << r.error().text();
    return path;
  }

  TempDir dir;
  std::string base;
  files::FileIdentity base_id;
  content_v2::Artifact artifact;
  std::vector<platform::UniqueFd> fds;
};

}  // namespace qelvo::install::testing
