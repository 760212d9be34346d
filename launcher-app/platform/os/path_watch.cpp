#include "platform/os/path_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>

#include <string_view>

namespace qelvo::platform {
namespace {

// What each folder is watched for: its entries' arrivals and departures, and its own.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events that concern the folder itself, or say that events were lost: a change whatever the name.
constexpr std::uint32_t kWholeFolderEvents =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;
// How many reads one look at the queue takes at most; a queue that is still not empty after them
// (events arriving as fast as they are read) counts as a change.
constexpr int kQueueReads = 1 << 16;

}  // namespace

Result<PathWatch, OsError> PathWatch::start(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return err(OsError::of(EINVAL));
  PathWatch watch;
  watch.inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.inotify_) return err(OsError::last());
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return err(OsError::last());
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return err(OsError::of(EINVAL));
    // The folder is watched through its descriptor, so the watch is on the very folder that was
    // opened from its parent.
    const std::string folder_path = "/proc/self/fd/" + std::to_string(folder.get());
    const int wd = ::inotify_add_watch(watch.inotify_.get(), folder_path.c_str(), kFolderEvents);
    if (wd < 0) return err(OsError::last());
    watch.names_.emplace_back(wd, name);
    if (slash == std::string_view::npos) return watch;
    rest.remove_prefix(slash + 1);
    // A link opened with O_NOFOLLOW is not a folder: ENOTDIR.
    UniqueFd next(
        ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return err(OsError::last());
    folder = std::move(next);
  }
}

Result<bool, OsError> PathWatch::changed() {
  alignas(struct inotify_event) char buffer[4096];
  for (int reads = 0; reads < kQueueReads && !changed_; ++reads) {
    auto got = read_some(inotify_.get(), buffer, sizeof buffer);
    if (!got && got.error().code == EAGAIN) return false;
    if (!got) return err(got.error());
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= *got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += sizeof(struct inotify_event) + event->len;
      if ((event->mask & kWholeFolderEvents) != 0) {
        changed_ = true;
        continue;
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      for (const auto& [wd, watched] : names_) {
        if (wd == event->wd && name == watched) changed_ = true;
      }
    }
  }
  changed_ = true;
  return true;
}

}  // namespace qelvo::platform
