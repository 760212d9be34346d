#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/os/fd.hpp"
#include "platform/os/flock.hpp"
#include "platform/tests/file_mode_bound.hpp"
#include "platform/tests/lock_probe.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::platform {
namespace {

using qelvo::testing::LockProbe;
using qelvo::testing::run_bound_by_file_modes;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

struct ReadingCase {
  const char* name;
  int open_flags;        // how the given descriptor was opened
  mode_t mode;           // the file's mode
  bool bound_by_modes;   // the lock is taken on a thread that the file's mode binds
  bool exclusive;        // the lock is exclusive (else shared)
  bool same_descriptor;  // the lock is held through the given descriptor itself
  int access;            // the access mode of the descriptor that holds the lock
};

// Whether this process's flock refuses an exclusive lock through a read-only descriptor, as NFS
// does (the suite runs once more that way, tests/exclusive-locks).
bool exclusive_needs_writing(const std::string& dir) {
  const std::string path = dir + "/probe";
  write_file(path, "x");
  const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return ::flock(reader.get(), LOCK_EX | LOCK_NB) != 0 && errno == EBADF;
}

// A file that is only read is locked exclusively through the descriptor it is read with. Where
// the system grants an exclusive flock only through a descriptor open for writing (NFS), it is
// locked through a new one open for writing, and shared through its read-only descriptor where
// the file may not be written. The lock stays with the returned descriptor, at the given
// descriptor's position, until it is closed.
TEST(LockForReading, ExclusiveThroughTheReadersOwnDescriptorOrAsNfsAllows) {
  TempDir probe_dir;
  const bool as_on_nfs = exclusive_needs_writing(probe_dir.path());
  SCOPED_TRACE(as_on_nfs ? "exclusive locks need a descriptor open for writing"
                         : "exclusive locks through any descriptor");
  const ReadingCase local[] = {
      {"opened for reading and writing", O_RDWR, 0644, false, true, true, O_RDWR},
      {"opened for reading", O_RDONLY, 0644, false, true, true, O_RDONLY},
      {"opened for reading, not writable here", O_RDONLY, 0444, true, true, true, O_RDONLY},
  };
  const ReadingCase nfs[] = {
      {"opened for reading and writing", O_RDWR, 0644, false, true, true, O_RDWR},
      {"opened for reading", O_RDONLY, 0644, false, true, false, O_RDWR},
      {"opened for reading, not writable here", O_RDONLY, 0444, true, false, true, O_RDONLY},
  };
  for (const ReadingCase& c : as_on_nfs ? nfs : local) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "archive";
    write_file(path, "0123456789");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Other holders, opened by this thread, which may write the file.
    const LockProbe exclusive_probe(path);
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());

    Result<UniqueFd, OsError> locked = err(OsError{});
    int given = -1;
    const std::function<void()> take = [&] {
      given = ::open(path.c_str(), c.open_flags | O_CLOEXEC);
      ASSERT_GE(given, 0);
      ASSERT_EQ(::lseek(given, 4, SEEK_SET), 4);
      locked = lock_for_reading(UniqueFd(given));
    };
    if (c.bound_by_modes) {
      if (!run_bound_by_file_modes(take)) GTEST_SKIP() << "capabilities cannot be dropped here";
    } else {
      take();
    }
    ASSERT_TRUE(locked) << locked.error().text();
    EXPECT_EQ(locked->get() == given, c.same_descriptor);
    if (!c.same_descriptor) EXPECT_EQ(::fcntl(given, F_GETFD), -1);  // the given one is closed
    EXPECT_EQ(::fcntl(locked->get(), F_GETFL) & O_ACCMODE, c.access);
    EXPECT_EQ(::lseek(locked->get(), 0, SEEK_CUR), 4);

    auto attempt = exclusive_probe.attempt();
    ASSERT_TRUE(attempt) << attempt.error().text();
    EXPECT_EQ(attempt.value(), LockAttempt::Busy);
    const bool shared_granted = ::flock(reader.get(), LOCK_SH | LOCK_NB) == 0;
    EXPECT_EQ(shared_granted, !c.exclusive);
    if (shared_granted) ::flock(reader.get(), LOCK_UN);

    locked.value().reset();
    attempt = exclusive_probe.attempt();
    ASSERT_TRUE(attempt) << attempt.error().text();
    EXPECT_EQ(attempt.value(), LockAttempt::Acquired);
  }
}

}  // namespace
}  // namespace qelvo::platform
