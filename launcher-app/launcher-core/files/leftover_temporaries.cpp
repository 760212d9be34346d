#include "launcher-core/files/leftover_temporaries.hpp"

#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/processes.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::files {
namespace {

// Larger than any process id; a longer run of digits is capped here.
constexpr long long kPidCap = 1LL << 40;

// One or more decimal digits, all of `text`, as a number capped at kPidCap.
std::optional<long long> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value >= kPidCap ? kPidCap : value * 10 + (c - '0');
  }
  return value;
}

// Whether the file was last modified at least kLeftoverMinimumAge ago, by the wall clock the file
// system stamps with. A modification time in the future, however far, is recent: every time stamp
// a file system can hold is compared without overflow.
bool modified_long_ago(const platform::FileStatus& file) {
  using namespace std::chrono;
  constexpr __int128 kNanosecondsPerSecond = 1'000'000'000;
  const __int128 modified =
      __int128{file.modified_seconds} * kNanosecondsPerSecond + file.modified_nanoseconds;
  const __int128 now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return now - modified >= __int128{nanoseconds(kLeftoverMinimumAge).count()};
}

bool left_over(const platform::FileStatus& file, long long pid) {
  if (!file.is_regular()) return false;
  return modified_long_ago(file) && !platform::process_exists(pid);
}

// Removes the regular file `entry` when `keep` does not hold for it. True when it was removed; an
// entry that vanished meanwhile is not an error.
template <typename Keep>
Result<bool, platform::OsError> remove_unless(int dir_fd, const std::string& entry, Keep keep) {
  auto own = platform::own_status_at(dir_fd, entry);
  if (!own) {
    if (own.error().is_not_found()) return false;
    return err(own.error());
  }
  if (keep(*own)) return false;
  if (auto gone = platform::unlink_at(dir_fd, entry); !gone) {
    if (gone.error().is_not_found()) return false;
    return err(gone.error());
  }
  return true;
}

}  // namespace

std::string replacement_temporary_prefix(std::string_view name) {
  std::string prefix = ".";
  prefix += name;
  prefix += ".qelvo-new-";
  return prefix;
}

std::optional<long long> temporary_writer_pid(std::string_view prefix, std::string_view entry) {
  if (prefix.empty() || !entry.starts_with(prefix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const auto dash = entry.find('-');
  if (dash == std::string_view::npos || !decimal(entry.substr(dash + 1))) return std::nullopt;
  return decimal(entry.substr(0, dash));
}

Status<ContentFileError> remove_leftover_temporaries(int dir_fd, std::string_view prefix) {
  auto entries = platform::list_directory(dir_fd);
  if (!entries) return err(ContentFileError::io_error(entries.error()));
  std::optional<platform::OsError> first_failure;
  bool removed_any = false;
  for (const platform::DirEntry& entry : *entries) {
    const std::optional<long long> pid = temporary_writer_pid(prefix, entry.name);
    if (!pid) continue;
    auto removed = remove_unless(dir_fd, entry.name, [&](const platform::FileStatus& file) {
      return !left_over(file, *pid);
    });
    if (!removed) {
      if (!first_failure) first_failure = removed.error();
      continue;
    }
    removed_any = removed_any || *removed;
  }
  if (removed_any) {
    if (auto s = platform::sync_directory(dir_fd); !s && !first_failure) first_failure = s.error();
  }
  if (first_failure) return err(ContentFileError::io_error(std::move(*first_failure)));
  return ok_unit;
}

void clear_ended_temporaries(int dir_fd, std::string_view prefix) {
  (void)remove_leftover_temporaries(dir_fd, prefix);
}

void clear_stale_temporary(int dir_fd, const std::string& entry) {
  auto removed = remove_unless(dir_fd, entry, [](const platform::FileStatus& file) {
    return !file.is_regular() || !modified_long_ago(file);
  });
  if (removed && *removed) (void)platform::sync_directory(dir_fd);
}

void discard_failed_temporary(int dir_fd, const std::string& entry) {
  (void)remove_unless(dir_fd, entry,
                      [](const platform::FileStatus& file) { return !file.is_regular(); });
}

}  // namespace qelvo::files
