// The error log: one line per failure that a flow handles without stopping, in
// <data dir>/logs/launcher-errors.log, emptied once it reaches 1 MiB, never written through a link
// or a folder, nor into a file that has a second name (a hard link). Writing it never fails
// visibly: a refused or failed write leaves every file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelvo::errorlog {

inline constexpr std::uint64_t kMaxLogBytes = 1048576;
inline constexpr std::size_t kMaxMessageChars = 2048;

// The log's path under `data_dir`, for telling the player where it is.
std::string error_log_path(const std::string& data_dir);

// Appends "<unix seconds> <context>: <message>\n". The message is cut after 2048 characters and
// each control character (U+0000..U+001F, U+007F..U+009F) becomes a blank.
void append_error_log(const std::string& data_dir, std::string_view context,
                      std::string_view message);

// The line as written, for a given time (exposed for tests).
std::string format_error_line(std::int64_t unix_seconds, std::string_view context,
                              std::string_view message);

}  // namespace qelvo::errorlog
