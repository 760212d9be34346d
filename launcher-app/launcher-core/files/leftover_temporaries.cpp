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

bool left_over(std::optional<long long> pid, TemporaryWriters writers) {
  return pid && (writers == TemporaryWriters::Any || !platform::process_exists(*pid));
}

}  // namespace

std::optional<long long> temporary_writer_pid(std::string_view name, std::string_view entry) {
  if (!entry.starts_with('.')) return std::nullopt;
  entry.remove_prefix(1);
  if (!entry.starts_with(name)) return std::nullopt;
  entry.remove_prefix(name.size());
  constexpr std::string_view kInfix = ".qelvo-new-";
  if (!entry.starts_with(kInfix)) return std::nullopt;
  entry.remove_prefix(kInfix.size());
  const auto dash = entry.find('-');
  if (dash == std::string_view::npos || !decimal(entry.substr(dash + 1))) return std::nullopt;
  return decimal(entry.substr(0, dash));
}

Status<ContentFileError> remove_leftover_temporaries(int dir_fd, std::string_view name,
                                                     TemporaryWriters writers) {
  auto entries = platform::list_directory(dir_fd);
  if (!entries) return err(ContentFileError::io_error(entries.error()));
  bool removed_any = false;
  for (const platform::DirEntry& entry : *entries) {
    if (!left_over(temporary_writer_pid(name, entry.name), writers)) continue;
    auto own = platform::own_status_at(dir_fd, entry.name);
    if (!own) {
      if (own.error().is_not_found()) continue;
      return err(ContentFileError::io_error(own.error()));
    }
    if (!own->is_regular()) continue;
    if (auto gone = platform::unlink_at(dir_fd, entry.name); !gone) {
      if (gone.error().is_not_found()) continue;
      return err(ContentFileError::io_error(gone.error()));
    }
    removed_any = true;
  }
  if (removed_any) {
    if (auto s = platform::sync_directory(dir_fd); !s) {
      return err(ContentFileError::io_error(s.error()));
    }
  }
  return ok_unit;
}

}  // namespace qelvo::files
