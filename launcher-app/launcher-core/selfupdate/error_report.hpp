// The updater's error report, "last-error.txt" in the update working folder: written by the updater
// after a failed update, read once at the next start (its text becomes the first update state) and
// removed by the working-folder clean-up or by the next update check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qelvo::selfupdate {

inline constexpr std::uint64_t kErrorReportSizeLimit = 16384;
inline constexpr std::string_view kErrorReportTooLarge =
    "The launcher updater reported an error that is too large.";

// The report's text: decoded as UTF-8 (each invalid sequence as U+FFFD) and trimmed of white
// space; a report above the limit gives the too-large text instead. Absent when there is no
// report, it is empty or blank, or it cannot be read as a regular file. Never fails; the file
// stays.
std::optional<std::string> read_updater_error_report(const std::string& work_dir);

// Deletes the report when there is one: a file, link or other object of its name, never a folder
// (a link is removed, not followed); every failure is ignored.
void discard_updater_error_report(const std::string& work_dir);

}  // namespace qelvo::selfupdate
