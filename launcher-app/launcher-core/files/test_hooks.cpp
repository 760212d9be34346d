/*
 * Keeps the process-wide settings behind the test seams and hands them to the file operations.
 * Tests write them through test_hooks, the operations ask for them through hook_points, and one
 * mutex guards both sides. Settings stay until they are changed; the end of a DriveTimes resets
 * the drive settings but leaves the before-open hook and the write fault in place.
 */
#include "launcher-core/files/test_hooks.hpp"

#include "launcher-core/files/hook_points.hpp"

#ifdef QELVO_TEST_HOOKS
#include <time.h>

#include <mutex>

namespace qelvo::files {
namespace {

// A function-local static is built on first use, so the seams work whatever the order of static
// initialisation. The accessors below return bare references; hold this mutex while using them.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& before_open() {
  static std::function<void(const std::string&)> f;
  return f;
}
std::optional<std::uint64_t>& write_fault() {
  static std::optional<std::uint64_t> v;
  return v;
}
struct DriveSeams {
  std::optional<std::chrono::nanoseconds> tick;
  std::optional<FileSystemTime> clock;
  bool clock_once = false;  // `clock` holds for the next reading only
  bool unnamed_refused = false;
  std::uint64_t clock_reads = 0;
};
DriveSeams& drive_seams() {
  static DriveSeams c;
  return c;
}

// Floor division (toward the past, also before 1970).
__int128 floor_div(__int128 a, __int128 b) {
  // Built-in division rounds toward zero: -3 / 2 is -1 with a remainder, and the differing signs
  // take it down to -2.
  const __int128 q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The time cut down to a whole multiple of `tick`, nanoseconds kept in 0..999999999.
void cut_down(std::int64_t& seconds, std::int64_t& nanoseconds, std::chrono::nanoseconds tick) {
  constexpr __int128 kSecond = 1'000'000'000;
  // 128 bits, because 64-bit nanoseconds reach only about 292 years either side of 1970. The tick
  // must be positive. With a 2 s tick, 5 s + 300,000,000 ns becomes 4 s + 0 ns.
  const __int128 total = static_cast<__int128>(seconds) * kSecond + nanoseconds;
  const __int128 cut = floor_div(total, tick.count()) * tick.count();
  // Flooring again keeps the nanoseconds non-negative before 1970: -100,000,000 ns splits into -1
  // s + 900,000,000 ns.
  const __int128 whole = floor_div(cut, kSecond);
  seconds = static_cast<std::int64_t>(whole);
  nanoseconds = static_cast<std::int64_t>(cut - whole * kSecond);
}

}  // namespace

namespace test_hooks {

void set_before_open(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hook_mutex());
  before_open() = std::move(hook);
}

void set_write_fault_after(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(hook_mutex());
  write_fault() = bytes;
}

void set_coarse_times(std::optional<std::chrono::nanoseconds> tick) {
  std::lock_guard lock(hook_mutex());
  drive_seams().tick = tick;
}

void set_file_system_clock(std::optional<FileSystemTime> time) {
  std::lock_guard lock(hook_mutex());
  drive_seams().clock = time;
  // Without this, a pending next_reading_at would make the newly set time vanish after one
  // reading.
  drive_seams().clock_once = false;
}

void set_unnamed_files_refused(bool refused) {
  std::lock_guard lock(hook_mutex());
  drive_seams().unnamed_refused = refused;
}

// The settings belong to the process, not to the object: where two lifetimes overlap, the first to
// end clears them for both, the count of readings included.
DriveTimes::~DriveTimes() {
  std::lock_guard lock(hook_mutex());
  drive_seams() = DriveSeams{};
}

void DriveTimes::fat_stamps() { set_coarse_times(std::chrono::seconds{2}); }

void DriveTimes::clock_at(FileSystemTime time) { set_file_system_clock(time); }

void DriveTimes::next_reading_at(FileSystemTime time) {
  std::lock_guard lock(hook_mutex());
  drive_seams().clock = time;
  drive_seams().clock_once = true;
}

std::uint64_t DriveTimes::clock_reads() const {
  std::lock_guard lock(hook_mutex());
  return drive_seams().clock_reads;
}

// The time is fixed at this call and does not run on; later readings repeat it.
void DriveTimes::an_hour_later() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  set_file_system_clock(FileSystemTime{now.tv_sec + 3600, now.tv_nsec});
}

}  // namespace test_hooks

namespace hook_points {

void before_open(const std::string& path) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(hook_mutex());
    // Copied under the lock and called after it is released, so a hook may call the setters, even
    // to remove itself, without deadlocking. The qualifier is needed because the plain name would
    // find this function.
    f = files::before_open();
  }
  if (f) f(path);
}

std::optional<std::uint64_t> write_fault_after() {
  std::lock_guard lock(hook_mutex());
  return files::write_fault();
}

void coarse_times(platform::FileStatus& status) {
  DriveSeams c;
  {
    std::lock_guard lock(hook_mutex());
    c = drive_seams();
  }
  if (!c.tick) return;
  cut_down(status.modified_seconds, status.modified_nanoseconds, *c.tick);
  // Copied after the cut, so the change time cannot reveal a rewrite that the coarse modification
  // time hides.
  status.changed_seconds = status.modified_seconds;
  status.changed_nanoseconds = status.modified_nanoseconds;
}

// `time` arrives holding the probe's own reading and keeps it when no clock is set. Counting,
// replacing and using up a one-time clock share one lock, so two readers cannot both get it.
void file_system_clock(FileSystemTime& time) {
  std::lock_guard lock(hook_mutex());
  DriveSeams& seams = drive_seams();
  ++seams.clock_reads;
  if (seams.clock) time = *seams.clock;
  if (seams.clock_once) {
    seams.clock.reset();
    seams.clock_once = false;
  }
}

bool unnamed_files_refused() {
  std::lock_guard lock(hook_mutex());
  return drive_seams().unnamed_refused;
}

}  // namespace hook_points
}  // namespace qelvo::files
#endif
