#include "platform/os/fault_injection.hpp"

#ifdef QELVO_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/os/hold_file.hpp"

namespace qelvo::platform {
namespace {

std::atomic<std::uint64_t> g_count{0};
std::atomic<std::uint64_t> g_at{0};  // 0: not armed
std::atomic<int> g_action{0};
std::once_flag g_environment;
std::mutex g_named_mutex;
std::string g_named;  // guarded by g_named_mutex; empty: no named point armed
std::atomic<std::uint64_t> g_job_passes{0};  // passes of the job QELVO_JOB_FAULT names

void read_environment() {
  const char* value = std::getenv("QELVO_FAULT_AT");
  if (!value) return;
  std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  std::uint64_t at = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return;
    at = at * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::string_view action = text.substr(colon + 1);
  FaultAction a;
  if (action == "kill") {
    a = FaultAction::Kill;
  } else if (action == "eio") {
    a = FaultAction::Eio;
  } else if (action == "enospc") {
    a = FaultAction::Enospc;
  } else {
    return;
  }
  fault_arm(at, a);
}

}  // namespace

int fault_point() {
  std::call_once(g_environment, read_environment);
  const std::uint64_t n = g_count.fetch_add(1) + 1;
  if (g_at.load() == 0 || n != g_at.load()) return 0;
  switch (static_cast<FaultAction>(g_action.load())) {
    case FaultAction::Kill:
      ::kill(::getpid(), SIGKILL);
      ::_exit(137);
    case FaultAction::Eio:
      return EIO;
    case FaultAction::Enospc:
      return ENOSPC;
  }
  return 0;
}

void fault_arm(std::uint64_t at, FaultAction action) {
  g_at.store(0);
  g_action.store(static_cast<int>(action));
  g_count.store(0);
  g_at.store(at);
}

void fault_disarm() {
  g_at.store(0);
  g_count.store(0);
}

std::uint64_t fault_count() { return g_count.load(); }

void fault_reset_count() { g_count.store(0); }

bool fault_named(std::string_view name) {
  const std::lock_guard lock(g_named_mutex);
  return !g_named.empty() && g_named == name;
}

void fault_arm_named(std::string_view name) {
  const std::lock_guard lock(g_named_mutex);
  g_named = name;
}

void job_fault_point(std::string_view name) {
  const auto armed = hold_value("QELVO_JOB_FAULT", name);
  if (!armed) return;
  std::uint64_t at = 0;
  for (char c : *armed) {
    if (c < '0' || c > '9' || at > 1'000'000) return;
    at = at * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (g_job_passes.fetch_add(1) + 1 == at) {
    throw std::logic_error(std::string(name) + " fault point");
  }
}

}  // namespace qelvo::platform
#endif
