// Where the safe-file operations call the test seams; without QELVO_TEST_HOOKS they compile to
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/files/file_records.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::files::hook_points {

#ifdef QELVO_TEST_HOOKS
void before_open(const std::string& path);
std::optional<std::uint64_t> write_fault_after();
void coarse_times(platform::FileStatus& status);
void file_system_clock(FileSystemTime& time);
bool unnamed_files_refused();
#else
inline void before_open(const std::string&) {}
inline std::optional<std::uint64_t> write_fault_after() { return std::nullopt; }
inline void coarse_times(platform::FileStatus&) {}
inline void file_system_clock(FileSystemTime&) {}
inline bool unnamed_files_refused() { return false; }
#endif

}  // namespace qelvo::files::hook_points
