#include "launcher-core/launch/test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "launcher-core/launch/hook_points.hpp"
#include "platform/os/hold_file.hpp"

namespace qelvo::launch {
namespace {

std::mutex g_mutex;
std::optional<std::chrono::milliseconds> g_wait;
std::function<void()> g_before_start;
std::function<void(pid_t)> g_after_start;
std::function<void()> g_before_image_check;
std::optional<int> g_wait_error;
std::optional<int> g_status_error;
std::function<void(const std::string&)> g_after_hashed;
std::function<void(const std::string&)> g_before_lookup;

// Runs a path hook outside the lock (it may take its time or set another hook).
void run_path_hook(const std::function<void(const std::string&)>& slot, const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = slot;
  }
  if (hook) hook(path);
}

// QELVO_GAME_START_FAULT="<seam>": the first game start of the process throws at that seam.
void game_start_fault(std::string_view seam) {
  static std::atomic<bool> fired{false};
  const char* value = std::getenv("QELVO_GAME_START_FAULT");
  if (value != nullptr && std::string_view(value) == seam && !fired.exchange(true)) {
    throw std::logic_error("game start fault point");
  }
}

}  // namespace

void test_hooks::set_game_event_wait(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(g_mutex);
  g_wait = wait;
}

void test_hooks::set_before_game_start(std::function<void()> hook) {
  std::lock_guard lock(g_mutex);
  g_before_start = std::move(hook);
}

void test_hooks::set_after_game_start(std::function<void(pid_t)> hook) {
  std::lock_guard lock(g_mutex);
  g_after_start = std::move(hook);
}

void test_hooks::set_before_started_image_check(std::function<void()> hook) {
  std::lock_guard lock(g_mutex);
  g_before_image_check = std::move(hook);
}

void test_hooks::set_game_wait_error(std::optional<int> error_number) {
  std::lock_guard lock(g_mutex);
  g_wait_error = error_number;
}

std::optional<int> hook_points::game_wait_error() {
  std::lock_guard lock(g_mutex);
  return g_wait_error;
}

void test_hooks::set_game_status_error(std::optional<int> error_number) {
  std::lock_guard lock(g_mutex);
  g_status_error = error_number;
}

std::optional<int> hook_points::game_status_error() {
  std::lock_guard lock(g_mutex);
  return g_status_error;
}

void test_hooks::set_after_executable_hashed(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_mutex);
  g_after_hashed = std::move(hook);
}

void test_hooks::set_before_executable_lookup(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_mutex);
  g_before_lookup = std::move(hook);
}

void hook_points::after_executable_hashed(const std::string& path) {
  run_path_hook(g_after_hashed, path);
}

void hook_points::before_executable_lookup(const std::string& path) {
  run_path_hook(g_before_lookup, path);
}

std::optional<std::chrono::milliseconds> hook_points::game_event_wait() {
  std::lock_guard lock(g_mutex);
  return g_wait;
}

void hook_points::before_game_start() {
  game_start_fault("before-start");
  if (auto file = platform::hold_value("QELVO_GAME_START_HOLD", "before-start");
      file && !file->empty()) {
    platform::hold_until_go(*file);
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_before_start;
  }
  if (hook) hook();
}

void hook_points::before_started_image_check() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_before_image_check;
  }
  if (hook) hook();
}

void hook_points::after_game_start(pid_t pid) {
  game_start_fault("after-start");
  std::function<void(pid_t)> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_after_start;
  }
  if (hook) hook(pid);
}

}  // namespace qelvo::launch
#endif
