// The name under which the updater makes its private copy of the update archive in the launcher's
// update working folder where the file system has no unnamed files: the copy is made exclusively
// under this name and the name removed at once, so only an updater ended in between (or a removal
// that failed) leaves such a file. The launcher's clean-up of that folder removes it; both sides
// take the rule from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvo::updater {

inline constexpr std::size_t kArchiveCopyRandomBytes = 16;

// ".archive-copy-" + the bytes as 32 lower-case hexadecimal digits.
std::string archive_copy_name(const unsigned char (&random)[kArchiveCopyRandomBytes]);

// Exactly ".archive-copy-" followed by 32 lower-case hexadecimal digits.
bool is_archive_copy_name(std::string_view name);

}  // namespace qelvo::updater
