#include "launcher-core/locks/client_processes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "game-starter/game_starter_image.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/ascii.hpp"

namespace qelvo::locks {
namespace {

constexpr std::array<std::string_view, 4> kLoaderNames = {"wine", "wine64", "wine-preloader",
                                                         "wine64-preloader"};
// The kernel keeps at most this many bytes of a process's name.
constexpr std::size_t kCommLength = 15;
// The loader's own arguments come first (the loader, the program); a few more are looked at for
// a loader started with options before the program.
constexpr std::size_t kArgumentsLooked = 8;

constexpr int kCommandLineReads = 5;
constexpr std::chrono::milliseconds kCommandLinePause{2};

std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool is_windows_loader_name(std::string_view name) {
  for (std::string_view loader : kLoaderNames) {
    if (name == loader) return true;
    if (name.size() == kCommLength && loader.size() > kCommLength &&
        name == loader.substr(0, kCommLength)) {
      return true;
    }
  }
  return false;
}

bool is_client_process(const platform::ProcessEntry& entry,
                       std::vector<std::string> (*command_line)(int pid, std::size_t limit)) {
  if (is_client_process_name(entry.comm) || is_client_process_name(entry.exe_name)) return true;
  if (!is_windows_loader_name(entry.comm) && !is_windows_loader_name(entry.exe_name)) return false;
  // While a loader process execs the next one (the loader's script, its binary, its preloader), its
  // command line reads empty until the new program's arguments are in place, which on a busy
  // machine can take longer than any wait here: read again a few times, and a loader whose
  // command line still reads empty may be the game's on its way in, so it counts as a client (one
  // that has ended meanwhile is left out by the caller's check of its state).
  std::vector<std::string> arguments;
  bool read_any = false;
  for (int attempt = 0; attempt < kCommandLineReads && !read_any; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kCommandLinePause);
    arguments = command_line(entry.pid, kArgumentsLooked);
    read_any = std::any_of(arguments.begin(), arguments.end(),
                           [](const std::string& a) { return !a.empty(); });
  }
  if (!read_any) return true;
  for (const std::string& argument : arguments) {
    const std::string_view name = last_component(argument);
    if (is_client_process_name(name) || ascii::iequal(name, game_starter::kFileName) ||
        ascii::iequal(name, game_starter::kFileName64)) {
      return true;
    }
  }
  return false;
}

}  // namespace qelvo::locks
