// The copy's seam for its tests (compiled only with QELVO_TEST_HOOKS): named fault points of
// platform/os/fault_injection that change the updater copy once it has been written, forced to
// disk and closed, before it is read again, as another process of the user could: another byte in
// its place, one byte more, or its execute bits gone. Without the hooks the point below is an
// empty inline function.
#pragma once

#include <string>
#include <string_view>

namespace qelvo::selfupdate::updater_copy_test_hooks {

inline constexpr std::string_view kRewrittenFault = "updater-copy-rewritten";
inline constexpr std::string_view kExtendedFault = "updater-copy-extended";
inline constexpr std::string_view kNotExecutableFault = "updater-copy-not-executable";

#ifdef QELVO_TEST_HOOKS
// Called by copy_updater_program with the closed copy's path; the armed fault point changes it.
void after_copy_closed(const std::string& path);
#else
inline void after_copy_closed(const std::string&) {}
#endif

}  // namespace qelvo::selfupdate::updater_copy_test_hooks
