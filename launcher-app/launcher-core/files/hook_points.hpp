// Where the safe-file operations call the test seams; without QELVO_TEST_HOOKS they compile to
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qelvo::files::hook_points {

#ifdef QELVO_TEST_HOOKS
void before_open(const std::string& path);
std::optional<std::uint64_t> write_fault_after();
#else
inline void before_open(const std::string&) {}
inline std::optional<std::uint64_t> write_fault_after() { return std::nullopt; }
#endif

}  // namespace qelvo::files::hook_points
