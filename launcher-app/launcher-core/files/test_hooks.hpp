// Seams for tests (compiled only with QELVO_TEST_HOOKS): they let a test change the disk between
// two steps of an operation, or make a write fail part-way, without racing.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qelvo::files::test_hooks {

// Called by open_regular_file after the file was inspected and before it is opened, with the
// absolute path. Pass an empty function to remove it.
void set_before_open(std::function<void(const std::string&)> hook);
// The temporary-file writes of the replacement operations fail with EIO once this many bytes of
// the current file were written (the bytes before it are written). None: no fault.
void set_write_fault_after(std::optional<std::uint64_t> bytes);

}  // namespace qelvo::files::test_hooks
#endif
