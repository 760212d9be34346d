#include "desktop/lib/panic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/base/thread_start.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/in_place_write.hpp"
#include "platform/os/signal_stack.hpp"

namespace qelvo::launcher {
namespace {

// The log folder, kept in a fixed buffer so the signal handler can use it without allocating.
char g_log_dir[4096] = {0};
bool g_have_log_dir = false;

void write_all_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all_fd(fd, text, std::strlen(text)); }

// Text put together in a fixed buffer, by hand: no allocation, no stdio, no locale, so a signal
// handler can use it. What does not fit is cut off.
class FixedText {
 public:
  void add(const char* text) {
    while (*text != '\0' && size_ < sizeof data_ - 1) data_[size_++] = *text++;
    data_[size_] = '\0';
  }
  bool fits(const char* text) const { return std::strlen(text) < sizeof data_ - 1 - size_; }
  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char data_[1024] = {0};
  std::size_t size_ = 0;
};

// How many of the log folder's last names are never followed: the data folder and "logs". The
// folders above the data folder may be links, as the data folder itself accepts them.
constexpr std::size_t kNamesNeverFollowed = 2;

// The number of names in an absolute path ("/a//b/" has two).
std::size_t count_names(const char* p) {
  std::size_t count = 0;
  while (*p) {
    while (*p == '/') ++p;
    if (!*p) break;
    ++count;
    while (*p && *p != '/') ++p;
  }
  return count;
}

// Opens (creating) <dir>/panic.log for appending, walking from "/" one folder at a time and making
// missing folders; the data folder, "logs" and the file are never opened through a link, and a
// file with a second name is refused. Only system calls, nothing allocated: usable from a signal
// handler.
int open_panic_log(const char* dir) {
  if (dir[0] != '/') return -1;
  const std::size_t names = count_names(dir);
  const std::size_t followed = names > kNamesNeverFollowed ? names - kNamesNeverFollowed : 0;
  int current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return -1;
  const char* p = dir;
  char name[256];
  for (std::size_t index = 0; *p; ++index) {
    while (*p == '/') ++p;
    if (!*p) break;
    std::size_t len = 0;
    while (p[len] && p[len] != '/') ++len;
    if (len >= sizeof name) {
      ::close(current);
      return -1;
    }
    std::memcpy(name, p, len);
    name[len] = '\0';
    p += len;
    if (::mkdirat(current, name, 0777) != 0 && errno != EEXIST) {
      ::close(current);
      return -1;
    }
    const int no_follow = index < followed ? 0 : O_NOFOLLOW;
    const int next = ::openat(current, name, O_PATH | O_DIRECTORY | no_follow | O_CLOEXEC);
    ::close(current);
    if (next < 0) return -1;
    current = next;
  }
  const int fd = ::openat(
      current, "panic.log",
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  ::close(current);
  if (fd < 0) return -1;
  // Only a regular file that no other name shares: a hard link would take the record into the
  // other file. Checked through the descriptor, so what is checked is what is written.
  auto status = platform::status_of(fd);
  if (!status || !platform::is_sole_regular_file(*status)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whole Unix seconds in decimal; 0 before 1970.
void format_seconds(char* out, std::size_t size) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long secs = ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0;
  char digits[32];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + secs % 10);
    secs /= 10;
  } while (secs != 0 && n < sizeof digits);
  std::size_t i = 0;
  while (n > 0 && i + 1 < size) out[i++] = digits[--n];
  out[i] = '\0';
}

// Async-signal-safe once backtrace() has run once (install_panic_hook does so: its first call loads
// the unwinder, which allocates).
void write_record_to(int fd, const char* description) {
  char secs[32];
  format_seconds(secs, sizeof secs);
  // The header and the description in one write where they fit.
  FixedText head;
  head.add("=== panic at unix ");
  head.add(secs);
  head.add(" ===\n");
  const bool together = head.fits(description);
  if (together) head.add(description);
  write_all_fd(fd, head.c_str(), head.size());
  if (!together) write_text(fd, description);
  write_text(fd, "\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  if (count > 0) {
    ::backtrace_symbols_fd(frames, count, fd);
  } else {
    write_text(fd, "unsupported backtrace\n");
  }
  write_text(fd, "\n");
}

void record(const char* description) {
  if (!g_have_log_dir) return;
  const int fd = open_panic_log(g_log_dir);
  if (fd < 0) return;
  write_record_to(fd, description);
  ::close(fd);
}

// The report on standard error, as the default hook gives it.
void report(const char* description) {
  write_text(STDERR_FILENO, "thread 'main' ");
  write_text(STDERR_FILENO, description);
  write_text(STDERR_FILENO, "\n");
}

void on_terminate() {
  std::string description = "panicked at <unknown>";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description += ":\n";
      description += e.what();
    } catch (...) {
      description += ":\nan exception of unknown type escaped";
    }
  } else {
    description += ":\nterminate called";
  }
  record(description.c_str());
  report(description.c_str());
  // A panic ends the process with exit code 101, as `panic` does. Other threads may still run:
  // no static destructor is run under them.
  std::_Exit(101);
}

// Runs on the thread's alternate signal stack, so a stack overflow is recorded too; only
// async-signal-safe calls from here on (a crash inside the allocator or stdio must not hang it).
void on_fatal_signal(int sig) {
  const char* name = sig == SIGSEGV  ? "segmentation fault (SIGSEGV)"
                     : sig == SIGBUS ? "bus error (SIGBUS)"
                     : sig == SIGFPE ? "arithmetic fault (SIGFPE)"
                     : sig == SIGILL ? "illegal instruction (SIGILL)"
                                     : "abort (SIGABRT)";
  FixedText description;
  description.add("panicked at <signal>:\n");
  description.add(name);
  record(description.c_str());
  report(description.c_str());
  // Let the default action end the process.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A panic on any thread but the main one (a command, a game watch, a hashing or flushing thread):
// recorded and reported; the process goes on.
void on_worker_panic(const std::source_location& where, std::string_view message) {
  const std::string description = panic_description(where, message);
  record(description.c_str());
  write_text(STDERR_FILENO, "thread '<unnamed>' ");
  write_text(STDERR_FILENO, description.c_str());
  write_text(STDERR_FILENO, "\n");
}

}  // namespace

void install_panic_hook(std::optional<std::string> log_dir) {
  if (log_dir && log_dir->size() < sizeof g_log_dir) {
    std::memcpy(g_log_dir, log_dir->c_str(), log_dir->size() + 1);
    g_have_log_dir = true;
  }
  std::set_terminate(on_terminate);
  platform::set_panic_recorder(&on_worker_panic);
  // The first backtrace() loads the unwinder (dlopen, malloc): done here, never in the handler.
  void* frame = nullptr;
  (void)::backtrace(&frame, 1);
  // The calling (main) thread's alternate stack, for the rest of the process; the threads the
  // launcher starts have their own (platform::start_thread).
  static const platform::ThreadSignalStack main_signal_stack;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

std::string panic_description(const std::source_location& where, std::string_view message) {
  std::string text = "panicked at ";
  text += where.file_name();
  text += ':';
  text += std::to_string(where.line());
  text += ':';
  text += std::to_string(where.column());
  if (!message.empty()) {
    text += ":\n";
    text += message;
  }
  return text;
}

void write_panic_record(const std::string& log_dir, std::string_view description) {
  const int fd = open_panic_log(log_dir.c_str());
  if (fd < 0) return;
  const std::string text(description);
  write_record_to(fd, text.c_str());
  ::close(fd);
}

void panic(std::string_view message, const std::source_location& where) {
  const std::string description = panic_description(where, message);
  record(description.c_str());
  report(description.c_str());
  std::exit(101);
}

}  // namespace qelvo::launcher
