#include "launcher-core/launch/windows_start.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/hook_points.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/encoding.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/path_watch.hpp"
#include "platform/os/process_maps.hpp"
#include "platform/os/processes.hpp"
#include "platform/os/program_kinds.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::launch {
namespace {

using platform::OsError;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReportLineLimit = 1024;
// The name of the environment entry that marks the game's process.
constexpr char kMarkerName[] = "QELVO_GAME_START=";
// How often, and how far apart, the game's process is looked for once the starter reported it.
constexpr int kProcessLookups = 100;
constexpr std::chrono::milliseconds kProcessLookupPause{10};
// How long the starter may take, beyond the game's event wait, to report the event, and to end a
// game that is refused.
constexpr std::chrono::seconds kReportSlack{60};
// How long the game's Linux process may take to end after Windows reported its end.
constexpr std::chrono::seconds kGameProcessEndLimit{10};
// How many times the loader is run when it ends without a word before the game's start.
constexpr int kStarterAttempts = 3;

LaunchError handoff_io(OsError error) {
  return LaunchError::handoff(TicketHandoffError::io_error(std::move(error)));
}

LaunchError handoff_message(std::string_view text) {
  return handoff_io(OsError::custom(std::string(text)));
}

// The starter's standard output, read one line at a time.
class ReportReader {
 public:
  ReportReader(int fd, std::string pending) : fd_(fd), buffer_(std::move(pending)) {}

  // What was read but not yet taken as a line.
  std::string take_buffer() { return std::move(buffer_); }

  // The next line without its line feed; nothing at the end of the output. Waits until `deadline`
  // (none: without limit); past it, ETIMEDOUT.
  Result<std::optional<std::string>, OsError> next(std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return std::optional<std::string>(std::move(line));
      }
      if (buffer_.size() > kReportLineLimit) return err(OsError::of(EMSGSIZE));
      int wait_ms = -1;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return err(OsError::of(ETIMEDOUT));
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      struct pollfd p {
        fd_, POLLIN, 0
      };
      const int n = ::poll(&p, 1, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(OsError::last());
      }
      if (n == 0) continue;
      char chunk[256];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return err(OsError::last());
      }
      if (got == 0) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return std::optional<std::string>(std::move(rest));
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Writes to the starter's standard input. A starter that has ended makes the write fail with
// EPIPE instead of ending the launcher: SIGPIPE is blocked for this thread meanwhile, and one it
// raised is taken before the mask is restored.
Status<OsError> write_to_starter(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  auto written = platform::write_all(fd, bytes.data(), bytes.size());
  if (!written && written.error().code == EPIPE) {
    const struct timespec none {};
    while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

void append_u32(SecretString& out, std::uint32_t value) {
  char bytes[4];
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((value >> (8 * k)) & 0xff);
  out.append(std::string_view(bytes, 4));
}

void append_field(SecretString& out, std::string_view field) {
  append_u32(out, static_cast<std::uint32_t>(field.size()));
  out.append(field);
}

SecretString build_request(const VerifiedExecutable& executable, const WindowsStart& start,
                           std::string_view marker, const SecretString& mapping) {
  SecretString out;
  out.append("QGS1");
  append_field(out, executable.path);
  append_field(out, start.arguments_before_handles);
  append_field(out, start.arguments_after_handles);
  append_field(out, marker);
  append_u32(out, static_cast<std::uint32_t>(
                      std::clamp<long long>(start.event_wait.count(), 0, 0xffffffffLL)));
  append_field(out, mapping.view());
  return out;
}

// "QELVO_GAME_START=" and 32 hexadecimal digits from the kernel's random source.
Result<std::string, OsError> draw_marker() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(OsError::last());
    }
    got += static_cast<std::size_t>(n);
  }
  return std::string(kMarkerName) + encoding::to_hex(bytes, sizeof bytes);
}

// A decimal number that fits 32 bits, the whole of `text`.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  const char* last = text.data() + text.size();
  const auto r = std::from_chars(text.data(), last, value, 10);
  if (text.empty() || r.ec != std::errc{} || r.ptr != last) return std::nullopt;
  return value;
}

// "<word> <number>" with a decimal number that fits 32 bits.
std::optional<std::uint32_t> report_number(std::string_view line, char word) {
  if (line.size() < 3 || line[0] != word || line[1] != ' ') return std::nullopt;
  return decimal(line.substr(2));
}

// A starter's failure line "<word> <Windows error> <text>" as the error it reports: the text, with
// " (os error N)" after it when the starter gave a Windows error number.
std::optional<OsError> report_failure(std::string_view line, char word) {
  if (line.size() < 3 || line[0] != word || line[1] != ' ') return std::nullopt;
  line.remove_prefix(2);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank + 1 >= line.size()) return std::nullopt;
  std::uint32_t code = 0;
  const auto r = std::from_chars(line.data(), line.data() + blank, code, 10);
  if (r.ec != std::errc{} || r.ptr != line.data() + blank) return std::nullopt;
  std::string text(line.substr(blank + 1));
  if (code != 0) text += " (os error " + std::to_string(code) + ")";
  return OsError::custom(std::move(text));
}

// Ends a starter that is of no more use and collects it.
void end_starter(platform::ChildProcess& starter) {
  ::kill(starter.pid, SIGKILL);
  (void)platform::reap_child(starter);
}

// The processes that carry `marker` and bear the client's name, other than the starter: the game,
// suspended or running, and nothing of the loader's own.
Result<std::vector<int>, platform::OsError> marked_games(std::string_view marker, pid_t starter) {
  auto found = platform::processes_with_environment_entry(marker);
  if (!found) return err(found.error());
  auto listed = platform::list_processes();
  if (!listed) return err(listed.error());
  std::vector<int> out;
  for (const platform::ProcessEntry& p : *listed) {
    const bool marked = std::find(found->begin(), found->end(), p.pid) != found->end();
    if (p.pid == starter || !marked) continue;
    if (locks::is_client_process_name(p.comm) || locks::is_client_process_name(p.exe_name)) {
      out.push_back(p.pid);
    }
  }
  return out;
}

// How the image the game runs is known to be the held file. The loader maps a program's image
// from its file; where the file system is mounted noexec, mapping it for execution is refused, and
// the loader reads the whole image into the game's own memory instead. Then no process maps the
// file, and nothing that stays open names it for the game: the game's process keeps no descriptor
// of it, and the loader's server holds one without saying for which process. The game's process
// opens the image by the path itself, before the starter reports it. So there the path is watched
// from before its last check (watch_path_if_image_is_read) until the game's process exists: while
// none of the path's names changed meanwhile, and the path still names the held file, untouched,
// the image the game read is the held file's.
//
// Unlike a mapping, which the kernel records by the object mapped whatever led to it, this rests
// on the names: a change that the watch cannot see (made by another machine on a network file
// system, or a file system mounted over one of the path's folders and gone again) could bring
// another file to the loader unseen. A name changed for any reason during the start, even one put
// back, refuses the start.
Result<std::optional<platform::PathWatch>, LaunchError> watch_path_if_image_is_read(
    const VerifiedExecutable& executable) {
  auto read = platform::refuses_executable_mappings(executable.fd.get());
  if (!read) return err(LaunchError::file_access(read.error()));
  if (!*read) return std::optional<platform::PathWatch>();
  auto watch = platform::PathWatch::start(executable.path);
  // The path's check comes after the watch's start, so any later change is seen; a watch that
  // could not start because the path changed reports that change.
  if (auto named = ensure_path_names_verified_file(executable); !named) {
    return err(std::move(named).error());
  }
  if (!watch) return err(LaunchError::file_access(watch.error()));
  return std::optional<platform::PathWatch>(std::move(*watch));
}

// The game's Linux process, found by the post-start check.
struct GameProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// The read image's check (see above): the game is the marked process, other than the starter,
// that bears the client's name, looked for a bounded number of times; then no name along the path
// changed since the watch began, and the path names the held file, untouched.
Result<GameProcess, LaunchError> ensure_game_read_held_file(const VerifiedExecutable& executable,
                                                            std::string_view marker, pid_t starter,
                                                            platform::PathWatch& path_watch) {
  for (int attempt = 0; attempt < kProcessLookups; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProcessLookupPause);
    auto games = marked_games(marker, starter);
    if (!games) return err(LaunchError::file_access(games.error()));
    for (int pid : *games) {
      auto game = platform::open_process(pid);
      if (!game && game.error().code == ESRCH) continue;
      if (!game) return err(LaunchError::file_access(game.error()));
      auto changed = path_watch.changed();
      if (!changed) return err(LaunchError::file_access(changed.error()));
      if (*changed) {
        return err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
      }
      if (auto named = ensure_path_names_untouched_file(executable); !named) {
        return err(std::move(named).error());
      }
      return GameProcess{pid, std::move(*game)};
    }
  }
  return err(handoff_message(kGameProcessNotFound));
}

// Collects a starter whose output has ended, giving it a bounded time to end by itself first;
// its status, when it ended by itself.
std::optional<platform::ExitStatus> collect_ended_starter(platform::ChildProcess& starter) {
  auto ended = platform::wait_process_end(starter.pidfd.get(), kGameProcessEndLimit);
  const bool by_itself = ended && *ended == platform::WaitOutcome::Ended;
  if (!by_itself) ::kill(starter.pid, SIGKILL);
  auto status = platform::reap_child(starter);
  if (!by_itself || !status) return std::nullopt;
  return *status;
}

// Whether `line` is one of the starter's reports (a word of one letter, alone or before a blank).
bool starter_report(std::string_view line) {
  if (line.empty() || std::string_view("SFRKEXW").find(line[0]) == std::string_view::npos) {
    return false;
  }
  return line.size() == 1 || line[1] == ' ';
}

// The shell's exit status for a program it found but could not run (the loader's 32-bit part
// that the kernel refuses, for one).
constexpr int kCannotExecute = 126;

// What the desktop lacks, when the loader ended before the game without running the starter: it
// wrote something that is not the starter's (`foreign`), or ended with `status` 126; or, for a
// 32-bit starter, ended without a word on a kernel that refuses 32-bit programs.
std::optional<std::string_view> missing_kind(WindowsBits bits, bool foreign,
                                             const std::optional<platform::ExitStatus>& status) {
  const bool not_run = foreign || (status && status->exit_code == kCannotExecute);
  if (bits == WindowsBits::x86) {
    if (platform::kernel_refuses_32_bit_programs()) return kNo32BitPrograms;
    if (not_run) return kLoaderLacks32BitPart;
    return std::nullopt;
  }
  if (not_run) return kLoaderLacks64BitPart;
  return std::nullopt;
}

// The game's Linux process carries `marker` in its environment, as do the starter and whatever
// else the loader started for it (its server and services, when this starter had to start them):
// the game is the one of them, other than the starter, that has mapped an image. The loader has
// made it by the time the starter reports it, and has mapped its image; a process that mapped the
// held file from its start is the game running the verified file. Looked for a bounded number of
// times. None with the held file, but some with the marker: the loader opened another file. Where
// the loader reads the image (`read_image_watch` given), ensure_game_read_held_file checks it.
// Gives the game's Linux process.
Result<GameProcess, LaunchError> ensure_game_runs_held_file(const VerifiedExecutable& executable,
                                                            std::string_view marker,
                                                            pid_t starter,
                                                            platform::PathWatch* read_image_watch) {
  auto stamp = files::file_change_stamp_of(executable.fd.get());
  if (!stamp) return err(LaunchError::file_access(stamp.error().io));
  if (*stamp != executable.stamp) {
    return err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
  }
  if (read_image_watch != nullptr) {
    return ensure_game_read_held_file(executable, marker, starter, *read_image_watch);
  }
  auto held = platform::mapped_file_id(executable.fd.get());
  if (!held) return err(LaunchError::file_access(held.error()));
  bool any_process = false;
  for (int attempt = 0; attempt < kProcessLookups; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProcessLookupPause);
    auto found = platform::processes_with_environment_entry(marker);
    if (!found) return err(LaunchError::file_access(found.error()));
    for (int pid : *found) {
      if (pid == starter) continue;
      any_process = true;
      auto maps = platform::process_maps_file_start(pid, *held);
      // A process that ended meanwhile (a helper of the loader) is passed over.
      if (!maps && maps.error().code == ESRCH) continue;
      if (!maps) return err(LaunchError::file_access(maps.error()));
      if (!*maps) continue;
      auto game = platform::open_process(pid);
      if (!game) return err(LaunchError::file_access(game.error()));
      return GameProcess{pid, std::move(*game)};
    }
  }
  if (!any_process) return err(handoff_message(kGameProcessNotFound));
  return err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
}

// Ends the processes that carry `marker` and bear the client's name (a suspended game the starter
// could not end), leaving the loader's own processes alone.
void end_marked_games(std::string_view marker, pid_t starter) {
  auto games = marked_games(marker, starter);
  if (!games) return;
  for (int pid : *games) ::kill(pid, SIGKILL);
}

// The error of a starter that ended, or reported a failure, before the game ran; `folder` is the
// client's (Unix) folder.
LaunchError early_end(const std::optional<std::string>& line, std::string_view folder) {
  constexpr std::string_view kTooLongWord = "F 0 too-long ";
  if (line) {
    if (*line == "F 0 missing") {
      return LaunchError::handoff(TicketHandoffError::of(TicketHandoffError::Kind::ExecutableMissing));
    }
    if (*line == "F 0 no-drive") {
      return handoff_message(std::string(kNoDriveReachesFolder) + std::string(folder) +
                             std::string(kNoDriveAdvice));
    }
    if (line->starts_with(kTooLongWord)) {
      if (auto length = decimal(std::string_view(*line).substr(kTooLongWord.size()))) {
        return handoff_message(std::string(kPathTooLong) + std::to_string(*length) +
                               std::string(kPathTooLongLimits));
      }
    }
    if (auto failure = report_failure(*line, 'F')) {
      return handoff_io(std::move(*failure));
    }
    return handoff_message(kStarterReportUnreadable);
  }
  return handoff_message(kLoaderEndedEarly);
}

// Whether the C library loads the locale `name` for LC_CTYPE with the UTF-8 character set. Its
// set's name is compared as the loader compares it: its ASCII letters and digits, case ignored.
bool gives_utf8(std::string_view name) {
  const std::string zero_terminated(name);
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, zero_terminated.c_str(), locale_t{});
  if (locale == locale_t{}) return false;
  std::string codeset;
  for (const char* c = ::nl_langinfo_l(CODESET, locale); c != nullptr && *c != '\0'; ++c) {
    const char lower = ascii::to_lower(*c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) codeset += lower;
  }
  ::freelocale(locale);
  return codeset == "utf8";
}

// The value of `name` among "NAME=VALUE" entries; nothing when absent or empty.
std::optional<std::string_view> value_of(const std::vector<std::string>& environment,
                                         std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      std::string_view value = std::string_view(entry).substr(name.size() + 1);
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> loader_environment(const std::vector<std::string>& environment,
                                            const std::string& marker) {
  const auto all = value_of(environment, "LC_ALL");
  const auto ctype = all ? all : value_of(environment, "LC_CTYPE");
  const auto effective = ctype ? ctype : value_of(environment, "LANG");
  const bool utf8 = effective && gives_utf8(*effective);
  const std::string moved_all = all && !utf8 ? std::string(*all) : std::string();
  // The marker first: a process's environment is read from its start, within a bound.
  std::vector<std::string> out{marker};
  for (const std::string& entry : environment) {
    if (entry.starts_with(kMarkerName)) continue;
    if (!utf8 && (entry.starts_with("LC_CTYPE=") ||
                  (!moved_all.empty() && (entry.starts_with("LC_ALL=") || entry.starts_with("LANG="))))) {
      continue;
    }
    out.push_back(entry);
  }
  if (!utf8) {
    if (!moved_all.empty()) out.push_back("LANG=" + moved_all);
    out.push_back("LC_CTYPE=C.UTF-8");
  }
  return out;
}

namespace {

// A started starter: its process, the pipe its request goes into, and its reports.
struct RunningStarter {
  platform::ChildProcess process;
  UniqueFd requests;
  UniqueFd report_fd;
  ReportReader reports;
};

// Runs `<loader> <starter>` in `folder` with the loader's environment (`marker` first) and a pipe on
// each of its standard input and output.
Result<RunningStarter, OsError> launch_starter(const WindowsStart& start, const std::string& folder,
                                               const std::string& marker) {
  int request_pipe[2], report_pipe[2];
  if (::pipe2(request_pipe, O_CLOEXEC) != 0) return err(OsError::last());
  UniqueFd request_read(request_pipe[0]), request_write(request_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return err(OsError::last());
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
  platform::SpawnOptions options;
  options.program = start.loader;
  options.args = {start.starter};
  options.working_directory = folder;
  // The marker goes into the starter's environment: the loader gives a process it starts the
  // environment of the process that starts it, so the game carries it from its first moment.
  std::vector<std::string> own;
  for (char** entry = environ; *entry != nullptr; ++entry) own.emplace_back(*entry);
  options.environment = loader_environment(own, marker);
  options.stdin_fd = request_read.get();
  options.stdout_fd = report_write.get();
  // The game's Linux process becomes the loader's child, kept uncollected once it has ended.
  options.child_subreaper = true;
  auto spawned = platform::spawn_process(options);
  if (!spawned) return err(spawned.error());
  const int reports = report_read.get();
  return RunningStarter{std::move(*spawned), std::move(request_write), std::move(report_read),
                        ReportReader(reports, {})};
}

}  // namespace

Result<LaunchedGame, LaunchError> start_windows_game(const VerifiedExecutable& executable,
                                                     const WindowsStart& start,
                                                     SecretString mapping, StartedGame& holder) {
  const auto folder = files::split_parent(executable.path);
  if (!folder) {
    return err(LaunchError::handoff(
        TicketHandoffError::of(TicketHandoffError::Kind::ExecutableMissing)));
  }
  auto marker = draw_marker();
  if (!marker) return err(handoff_io(marker.error()));
  // The mapping's bytes live on only inside the request, which is wiped once the starter has
  // taken it (or the start has failed).
  std::optional<SecretString> request = build_request(executable, start, *marker, mapping);
  mapping.clear();

  auto read_image_watch = watch_path_if_image_is_read(executable);
  if (!read_image_watch) return err(std::move(read_image_watch).error());
  hook_points::before_game_start();
  std::optional<RunningStarter> running;
  Result<std::optional<std::string>, OsError> started = std::optional<std::string>();
  for (int attempt = 1;; ++attempt) {
    auto launched = launch_starter(start, folder->parent, *marker);
    if (!launched) {
      if (launched.error().code == ENOEXEC && start.bits == WindowsBits::x86 &&
          platform::kernel_refuses_32_bit_programs()) {
        return err(handoff_message(kNo32BitPrograms));
      }
      return err(handoff_io(launched.error()));
    }
    running.emplace(std::move(*launched));
    hook_points::after_game_start(running->process.pid);
    (void)write_to_starter(running->requests.get(), request->view());
    started = running->reports.next(Clock::now() + kLoaderStartLimit);
    if (started && *started && report_number(**started, 'S')) break;
    // A loader that ended without a word (it could not reach its server, which was ending just
    // then) is run once more; nothing of the game exists yet. One that never ran the starter
    // (above) is not.
    const bool silent_end = started && !*started;
    const bool foreign = started && *started && !starter_report(**started);
    end_marked_games(*marker, running->process.pid);
    if (silent_end || foreign) {
      const auto status = collect_ended_starter(running->process);
      if (auto lack = missing_kind(start.bits, foreign, status)) return err(handoff_message(*lack));
    } else {
      end_starter(running->process);
    }
    if (!silent_end || attempt >= kStarterAttempts) {
      if (!started) {
        return err(started.error().code == ETIMEDOUT ? handoff_message(kLoaderTookTooLong)
                                                     : handoff_message(kStarterReportUnreadable));
      }
      return err(early_end(*started, folder->parent));
    }
  }
  request.reset();
  platform::ChildProcess starter = std::move(running->process);
  UniqueFd request_write = std::move(running->requests);
  UniqueFd report_read = std::move(running->report_fd);
  ReportReader& reports = running->reports;
  const std::uint32_t process_id = *report_number(**started, 'S');

  hook_points::before_started_image_check();
  auto held = ensure_game_runs_held_file(
      executable, *marker, starter.pid,
      *read_image_watch ? &**read_image_watch : nullptr);
  if (!held) {
    // The refused game is ended by the starter, which knows it. Without its word the suspended
    // game is ended here, found by the marker and its name. Its Linux process may outlive the
    // loader's word of its end for a moment: the start returns once it is gone (within a bound),
    // so that a start right after this one does not take it for a running client.
    std::vector<UniqueFd> refused;
    if (auto games = marked_games(*marker, starter.pid)) {
      for (int pid : *games) {
        if (auto game = platform::open_process(pid)) refused.push_back(std::move(*game));
      }
    }
    (void)write_to_starter(request_write.get(), "K");
    request_write.reset();
    bool ended = false;
    for (int line = 0; line < 4 && !ended; ++line) {
      auto report = reports.next(Clock::now() + kReportSlack);
      if (!report || !*report) break;
      ended = **report == "K";
    }
    if (!ended) end_marked_games(*marker, starter.pid);
    end_starter(starter);
    for (const UniqueFd& game : refused) {
      (void)platform::wait_process_end(game.get(), kGameProcessEndLimit);
    }
    return err(std::move(held).error());
  }
  // The game runs once the starter has resumed it ("R"); a starter that could not resume it has
  // ended it and says why ("F"). The starter's input stays open until the game's end was read.
  (void)write_to_starter(request_write.get(), "R");
  auto resumed = reports.next(Clock::now() + kReportSlack);
  if (!resumed || !*resumed || **resumed != "R") {
    (void)::syscall(SYS_pidfd_send_signal, held->pidfd.get(), SIGKILL, nullptr, 0);
    end_starter(starter);
    if (resumed && *resumed) return err(early_end(*resumed, folder->parent));
    return err(handoff_message(kLoaderEndedEarly));
  }

  LaunchedGame& game = holder.game.emplace();
  game.process_id = process_id;
  game.process = std::move(starter);
  game.requests = std::move(request_write);
  game.game_pid = held->pid;
  game.game_process = std::move(held->pidfd);
  // The event's report, or the end of the starter's waiting for it: either way the game counts as
  // started.
  const auto event_deadline = Clock::now() + start.event_wait + kReportSlack;
  for (int line = 0; line < 4; ++line) {
    auto next = reports.next(event_deadline);
    if (!next || !*next || (*next)->starts_with("E ")) break;
  }
  game.reports = std::move(report_read);
  game.pending_reports = reports.take_buffer();
  LaunchedGame out = std::move(game);
  holder.game.reset();
  return out;
}

namespace {

// The end of a game whose starter reported its Windows exit code `code`. The loader gives a game
// that a signal ended the exit code 0, so how its Linux process ended decides; that process stays
// uncollected, the starter's child, while the starter's input is open. The loader reports the
// game's end while that process may still be ending: once it has ended (at most the bound later)
// the next Play's running-client check does not meet it either.
GameEnd reported_end(const LaunchedGame& game, std::uint32_t code) {
  auto waited = platform::wait_process_end(game.game_process.get(), kGameProcessEndLimit);
  if (!waited || *waited != platform::WaitOutcome::Ended) return GameEnd::exited(code);
  const std::optional<int> forced = hook_points::game_status_error();
  auto status = forced ? Result<platform::ExitStatus, OsError>(err(OsError::of(*forced)))
                       : platform::uncollected_exit_status(game.game_pid, game.game_process.get());
  if (!status) {
    // A code other than 0 is the game's own; a 0 may be a signal's, so it is not taken as a
    // clean end.
    if (code != 0) return GameEnd::exited(code);
    return GameEnd::unknown(handoff_message(std::string(kGameEndUnreadable) + " (" +
                                            status.error().text() + ")"));
  }
  if (status->signal) return GameEnd::unknown(LaunchError::game_signalled(*status->signal));
  return GameEnd::exited(code);
}

// Waits without limit until the game's Linux process has ended.
Status<OsError> wait_until_game_process_ends(const LaunchedGame& game) {
  constexpr std::chrono::hours kRound{1};
  for (;;) {
    auto waited = platform::wait_process_end(game.game_process.get(), kRound);
    if (!waited) return err(waited.error());
    if (*waited == platform::WaitOutcome::Ended) return ok_unit;
  }
}

}  // namespace

Result<GameEnd, OsError> wait_windows_game(LaunchedGame& game) {
  ReportReader reports(game.reports.get(), std::move(game.pending_reports));
  std::optional<std::uint32_t> code;
  std::optional<OsError> unknown;
  // The starter reports a few lines before the game's end ("R", "E ..."), then "X" or "W"; past
  // that many lines its output is not read for an end any more.
  for (int line = 0; line < 16 && !code && !unknown; ++line) {
    auto next = reports.next(std::nullopt);
    if (!next) {
      unknown = next.error();
    } else if (!*next) {
      break;
    } else if (auto reported = report_number(**next, 'X')) {
      code = *reported;
    } else if (auto failure = report_failure(**next, 'W')) {
      unknown = std::move(*failure);
    }
  }
  game.reports.reset();
  if (!code && !unknown) unknown = OsError::custom(std::string(kGameEndUnknown));
  std::optional<GameEnd> end;
  if (code) end = game.game_process ? reported_end(game, *code) : GameEnd::exited(*code);
  // The end of its input lets the starter end, once it has reported the game's end; one that does
  // not within the bound, or that could not report it, is ended.
  game.requests.reset();
  const bool ends = end && game.process.pidfd && [&] {
    auto waited = platform::wait_process_end(game.process.pidfd.get(), kGameProcessEndLimit);
    return waited && *waited == platform::WaitOutcome::Ended;
  }();
  if (ends) {
    (void)platform::reap_child(game.process);
  } else {
    end_starter(game.process);
  }
  game.process.pidfd.reset();
  if (!end) {
    // The game may still run: its end is reported once its Linux process has ended.
    if (!game.game_process) return err(std::move(*unknown));
    if (auto gone = wait_until_game_process_ends(game); !gone) {
      game.game_process.reset();
      return err(std::move(gone).error());
    }
    end = GameEnd::unknown(handoff_io(std::move(*unknown)));
  }
  game.game_process.reset();
  return std::move(*end);
}

}  // namespace qelvo::launch
