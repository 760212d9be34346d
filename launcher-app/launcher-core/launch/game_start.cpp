#include "launcher-core/launch/game_start.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/game_event_wait.hpp"
#include "launcher-core/launch/handoff_values.hpp"
#include "launcher-core/launch/hook_points.hpp"
#include "launcher-core/launch/play_steps.hpp"
#include "launcher-core/launch/ticket_channel.hpp"
#include "launcher-core/launch/game_starter_file.hpp"
#include "launcher-core/launch/windows_start.hpp"

namespace qelvo::launch {
namespace {

using Kind = TicketHandoffError::Kind;

LaunchError handoff_error(Kind kind) { return LaunchError::handoff(TicketHandoffError::of(kind)); }
LaunchError handoff_io(platform::OsError e) {
  return LaunchError::handoff(TicketHandoffError::io_error(std::move(e)));
}

// Overwrites the key with zeros when it leaves scope.
struct WipedKey {
  TicketKey key{};
  ~WipedKey() { secure_zero(key.data(), key.size()); }
};

// The game's end stays collectable until its watch waits for it. An ignored SIGCHLD or
// SA_NOCLDWAIT (inherited from whoever started the launcher) would make the kernel collect an
// ended game at once and lose its exit code, so both are turned off; a handler stays as it is.
void keep_game_end_collectable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool ignored = current.sa_handler == SIG_IGN;
  if (!ignored && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
  if (ignored) {
    current.sa_handler = SIG_DFL;
    current.sa_flags &= ~SA_SIGINFO;
  }
  current.sa_flags &= ~SA_NOCLDWAIT;
  (void)::sigaction(SIGCHLD, &current, nullptr);
}

// The started process must run the held executable, however the system runs it.
//  - A native image: /proc/PID/exe leads to the file the process runs, and it must be the held
//    file. A readable image that is another file (the path swapped between the last check and the
//    start) ends the process. A process without an image (ENOENT) has already ended, or is ending,
//    after it was started from the checked path: it counts as started and stays uncollected, so
//    the watch reports its exit code. An image that cannot be read for any other reason (a process
//    that hid it) cannot be told from another file and ends the process too.
//  - A file the system hands to a loader: the loader is the process's image, and it opens the
//    executable by the path it was given, in its own time. So the path must still name the held
//    file, untouched since it was hashed (ensure_path_names_untouched_file); else the process is
//    ended, and that check's error returned.
Status<LaunchError> ensure_started_file(platform::ChildProcess& child,
                                        const VerifiedExecutable& executable) {
  Status<LaunchError> started = ok_unit;
  if (executable.image == ExecutableImage::Loaded) {
    started = ensure_path_names_untouched_file(executable);
  } else {
    struct stat image {};
    const std::string link = "/proc/" + std::to_string(child.pid) + "/exe";
    const bool held_or_ended =
        ::stat(link.c_str(), &image) != 0
            ? errno == ENOENT
            : static_cast<std::uint64_t>(image.st_dev) == executable.identity.device &&
                  static_cast<std::uint64_t>(image.st_ino) == executable.identity.inode;
    if (!held_or_ended) {
      started = err(LaunchError::executable_changed(LaunchError::kPathNoLongerNamesFile));
    }
  }
  if (!started) {
    ::kill(child.pid, SIGKILL);
    (void)platform::reap_child(child);
  }
  return started;
}

// The start of a Windows client, once the checks up to the values' validation have passed: the
// loader and the starter, the document (the ticket wiped), the key and the mapping's bytes (the
// document and key wiped), the path checked once more, then start_windows_game, which wipes the
// mapping's bytes once they are on their way.
Result<LaunchedGame, LaunchError> start_windows_client(const VerifiedExecutable& executable,
                                                       TicketHandoff handoff,
                                                       StartedGame& holder) {
  auto loader = find_windows_loader(handoff.loader_search);
  if (!loader) return err(handoff_io(loader.error()));
  WindowsStart start;
  start.bits = windows_image_bits(executable.fd.get());
  auto starter = provide_game_starter(handoff.starter_folder, start.bits);
  if (!starter) return err(handoff_io(starter.error()));
  start.loader = std::move(*loader);
  start.starter = std::move(*starter);
  GameArgumentParts parts = game_argument_parts(handoff.login_host, handoff.login_port,
                                                handoff.locale, handoff.hide_splash);
  start.arguments_before_handles = std::move(parts.before_handles);
  start.arguments_after_handles = std::move(parts.after_handles);
  start.event_wait = game_event_wait();

  SecretString mapping;
  {
    SecretString document = build_ticket_document(handoff.username.view(), handoff.ticket);
    handoff.ticket.clear();
    WipedKey key;
    if (auto drawn = draw_ticket_key(key.key); !drawn) return err(handoff_io(drawn.error()));
    auto bytes = build_ticket_mapping(document, key.key);
    if (!bytes) return err(handoff_io(bytes.error()));
    mapping = std::move(*bytes);
  }
  if (auto named = ensure_path_names_verified_file(executable); !named) {
    return err(std::move(named).error());
  }
  keep_game_end_collectable();
  return start_windows_game(executable, start, std::move(mapping), holder);
}

}  // namespace

TicketHandoff make_ticket_handoff(api::PlayTicket& ticket, const settings::LauncherConfig& config,
                                  const std::string& data_dir) {
  TicketHandoff out;
  out.starter_folder = data_dir;
  out.username = std::move(ticket.username);
  out.ticket = std::move(ticket.ticket);
  out.login_host = config.login_host;
  out.locale = config.locale;
  out.login_port = config.login_port;
  out.hide_splash = config.hide_splash;
  return out;
}

Result<LaunchedGame, LaunchError> start_game(
    const VerifiedExecutable& executable, TicketHandoff handoff,
    const std::function<Status<LaunchError>()>& check_client_unchanged, StartedGame* started) {
  StartedGame own;
  StartedGame& holder = started != nullptr ? *started : own;
  if (check_client_unchanged) {
    if (auto unchanged = check_client_unchanged(); !unchanged)
      return err(std::move(unchanged).error());
  }
  if (auto named = ensure_path_names_verified_file(executable); !named) {
    return err(std::move(named).error());
  }
  if (auto running = refuse_running_client(); !running) return err(std::move(running).error());
  if (auto valid = validate_handoff_values(handoff.username.view(), handoff.ticket.view(),
                                           handoff.login_host, handoff.locale);
      !valid) {
    return err(LaunchError::handoff(std::move(valid).error()));
  }
  hook_points::before_executable_lookup(executable.path);
  struct stat followed {};
  if (::stat(executable.path.c_str(), &followed) != 0) {
    return err(handoff_error(Kind::ExecutableMissing));
  }

  if (executable.image == ExecutableImage::Windows) {
    return start_windows_client(executable, std::move(handoff), holder);
  }

  platform::UniqueFd mapping;
  {
    SecretString document = build_ticket_document(handoff.username.view(), handoff.ticket);
    handoff.ticket.clear();
    WipedKey key;
    if (auto drawn = draw_ticket_key(key.key); !drawn) return err(handoff_io(drawn.error()));
    auto made = create_ticket_mapping(document, key.key);
    if (!made) return err(handoff_io(made.error()));
    mapping = std::move(*made);
  }
  auto event = create_game_event();
  if (!event) return err(handoff_io(event.error()));

  const auto folder = files::split_parent(executable.path);
  if (!folder) return err(handoff_error(Kind::ExecutableMissing));
  if (auto named = ensure_path_names_verified_file(executable); !named) {
    return err(std::move(named).error());
  }
  hook_points::before_game_start();
  keep_game_end_collectable();
  platform::SpawnOptions options;
  options.program = executable.path;
  options.args = split_game_arguments(
      game_argument_text(handoff.login_host, handoff.login_port, kGameMappingDescriptor,
                         kGameEventDescriptor, handoff.locale, handoff.hide_splash));
  options.working_directory = folder->parent;
  options.inherit = {mapping.get(), event->get()};
  auto child = platform::spawn_process(options);
  if (!child) return err(handoff_io(child.error()));
  LaunchedGame& game = holder.game.emplace();
  game.process_id = static_cast<std::uint32_t>(child->pid);
  game.process = std::move(*child);
  hook_points::after_game_start(game.process.pid);
  if (auto run = ensure_started_file(game.process, executable); !run) {
    holder.game.reset();
    return err(std::move(run).error());
  }

  (void)wait_for_game_event(event->get(), game_event_wait());
  event->reset();
  mapping.reset();

  LaunchedGame out = std::move(game);
  holder.game.reset();
  return out;
}

}  // namespace qelvo::launch
