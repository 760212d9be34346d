// Test support shared by the launcher-core tests: the removals of the files of one folder as the
// system reports them (inotify), and for each whether the file was still open when it went. The
// events are queued while the system calls happen, so a test reads them once the step it watched
// has returned, without waiting.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qelvo::testing {

class FolderEvents {
 public:
  // Watches `folder` from now on.
  explicit FolderEvents(const std::string& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    if (::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE | IN_DELETE | IN_CREATE | IN_MOVED_TO) <
        0) {
      ::close(fd_);
      throw std::runtime_error("inotify_add_watch failed: " + folder);
    }
  }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;
  ~FolderEvents() { ::close(fd_); }

  // Each removal of the file named `name` so far, in order: true when that file was still open as
  // it was removed (a close of it followed the removal before anything else took the name).
  std::vector<bool> removals(const std::string& name) {
    read_events();
    std::vector<bool> out;
    bool awaiting_close = false;
    for (const Event& e : events_) {
      if (e.name != name) continue;
      if (e.mask & IN_DELETE) {
        out.push_back(false);
        awaiting_close = true;
      } else if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        awaiting_close = false;
      } else if (awaiting_close && (e.mask & IN_CLOSE)) {
        out.back() = true;
        awaiting_close = false;
      }
    }
    return out;
  }

 private:
  struct Event {
    std::uint32_t mask;
    std::string name;
  };

  void read_events() {
    alignas(inotify_event) char buffer[4096];
    for (int reads = 0; reads < 100000; ++reads) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) throw std::runtime_error("reading the folder's events failed");
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_Q_OVERFLOW) throw std::runtime_error("the folder's events overflowed");
        events_.push_back({e->mask, e->len > 0 ? std::string(e->name) : std::string()});
        at += sizeof(inotify_event) + e->len;
      }
    }
    throw std::runtime_error("the folder's events did not end");
  }

  int fd_;
  std::vector<Event> events_;
};

}  // namespace qelvo::testing
