// Seams for tests (compiled only with QELVO_TEST_HOOKS): they let a test change the disk between
// two steps of an operation, or make a write fail part-way, without racing.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launcher-core/files/file_records.hpp"

namespace qelvo::files::test_hooks {

// Called by open_regular_file after the file was inspected and before it is opened, with the
// absolute path. Pass an empty function to remove it.
void set_before_open(std::function<void(const std::string&)> hook);
// The temporary-file writes of the replacement operations fail with EIO once this many bytes of
// the current file were written (the bytes before it are written). None: no fault.
void set_write_fault_after(std::optional<std::uint64_t> bytes);
// Change stamps and file-system times as a drive of the FAT family reports them: the status-change
// time equals the modification time, and that is cut down to a whole multiple of `tick`; then a
// same-size rewrite within one tick leaves every field of the stamp as it was. None: as taken.
void set_coarse_times(std::optional<std::chrono::nanoseconds> tick);
// The file-system clock as file_system_time_beside reads it (its probe file is still made): this
// time instead of the probe's, as at a chosen moment. None: the probe's own time.
void set_file_system_clock(std::optional<FileSystemTime> time);
// The file-system clock is read through a named file, as on drives without unnamed files.
void set_unnamed_files_refused(bool refused);

// A test's drive times: while it lives, the file-system clock reads what the test sets; when it
// goes, stamps, clock and unnamed files are as taken again.
class DriveTimes {
 public:
  DriveTimes() = default;
  DriveTimes(const DriveTimes&) = delete;
  DriveTimes& operator=(const DriveTimes&) = delete;
  ~DriveTimes();
  // Stamps of the FAT family (see set_coarse_times), 2 s tick.
  void fat_stamps();
  // The clock reads `time`.
  void clock_at(FileSystemTime time);
  // The clock's next reading is `time`; the ones after it are the drive's own again, as of a clock
  // that runs on from that reading.
  void next_reading_at(FileSystemTime time);
  // How many times file_system_time_beside has read the clock since the last drive times ended.
  std::uint64_t clock_reads() const;
  // The clock reads an hour after this machine's clock now: every file the test wrote so far has
  // long settled.
  void an_hour_later();
};

}  // namespace qelvo::files::test_hooks
#endif
