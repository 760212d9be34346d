// A seam for the tests of publication without replacement (compiled only with QELVO_TEST_HOOKS):
// it makes rename_no_replace take the way of a file system without RENAME_NOREPLACE (a hard link,
// then the removal of the source name), and can make that removal fail. Without the hooks the
// point below answers "no" and reads nothing.
#pragma once

#include <optional>

namespace qelvo::platform::replace_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Set: rename_no_replace links and unlinks; when the value is not 0, the unlink of the source name
// fails with that errno without removing it. None: the ordinary way.
void set_link_fallback(std::optional<int> unlink_error);
// The current setting, for rename_no_replace.
std::optional<int> link_fallback();
#else
inline std::optional<int> link_fallback() { return std::nullopt; }
#endif

}  // namespace qelvo::platform::replace_test_hooks
