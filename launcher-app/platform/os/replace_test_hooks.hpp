// A seam for the tests of publication without replacement (compiled only with QELVO_TEST_HOOKS):
// it makes rename_no_replace take the way of a file system without RENAME_NOREPLACE (a hard link,
// then the removal of the source name), can make that removal fail, and can make every hard link
// fail as on a file system that has none (FAT and exFAT through a userspace driver). Without the
// hooks the points below answer "no" and read nothing.
#pragma once

#include <optional>

namespace qelvo::platform::replace_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Set: rename_no_replace links and unlinks; when the value is not 0, the unlink of the source name
// fails with that errno without removing it. None: the ordinary way.
void set_link_fallback(std::optional<int> unlink_error);
// Set: the file system has neither RENAME_NOREPLACE nor hard links: rename_no_replace takes the
// way of such a file system, and link_at answers EPERM without linking. The variable
// QELVO_FILE_SYSTEM_WITHOUT_LINKS (any value) sets it for a whole process, until this is called.
void set_without_hard_links(bool without);
// The current setting, for rename_no_replace: set_link_fallback's value, or 0 where the file system
// has no hard links.
std::optional<int> link_fallback();
// True where every hard link is to fail with EPERM.
bool hard_links_missing();
#else
inline std::optional<int> link_fallback() { return std::nullopt; }
inline bool hard_links_missing() { return false; }
#endif

}  // namespace qelvo::platform::replace_test_hooks
