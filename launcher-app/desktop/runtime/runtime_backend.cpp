#include "desktop/runtime/runtime_backend.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/runtime/command_hook_points.hpp"
#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/commands/dispatcher.hpp"
#include "desktop/runtime/commands/page_state.hpp"
#include "desktop/runtime/flows/launcher_update_runtime.hpp"
#include "desktop/runtime/panic_report.hpp"
#include "desktop/runtime/state/settings_view.hpp"
#include "platform/base/thread_start.hpp"

namespace qelvo::runtime {

RuntimeBackend::~RuntimeBackend() { wait_idle(std::chrono::hours(24)); }

void RuntimeBackend::invoke(const std::string& command, SecretString args_json,
                            std::function<void(shell::CommandReply)> done) {
  if (!is_command(command)) {
    done(shell::CommandReply{false, RuntimeError::command_not_found(command).text()});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // One thread per running command: a command may wait for a lock that another one holds, so a
  // fixed pool could starve.
  // The arguments move into the worker (the body is not copied), are parsed once into wiping JSON
  // values and wiped as soon as they are parsed.
  auto arguments = std::make_shared<SecretString>(std::move(args_json));
  // Set once the command has been answered, so a failure after its answer is not answered again.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto body = [this, command, arguments, answered](std::function<void(shell::CommandReply)> reply) {
    auto answer = [&reply, &answered](shell::CommandReply r) {
      answered->store(true);
      reply(std::move(r));
    };
    // A failure that escapes the body is recorded as a panic and answered; the launcher goes on.
    CommandResult result = run_catching_panics(command, [&]() -> CommandResult {
      command_hooks::before_body(command);
      auto args = CommandArgs::parse(command, arguments->view());
      arguments->clear();
      if (!args) return err(std::move(args).error());
      CommandContext ctx{runtime_, window_.load()};
      return run_command(ctx, command, *args);
    });
    // The answer, succeeded or failed, takes its place on the page's path under the events'
    // ordering lock with the state as the command left it (read first: the state mutex comes
    // before that lock), each carrying the newest state when another task's newer one went out
    // after it was read.
    const EventEmitter::AnswerNote note{take_answered_sequence(), take_answered_launcher_update(),
                                        take_answered_settings()};
    const EventEmitter::PageStateRead page_state = read_page_state(runtime_, command);
    command_hooks::before_answer(command);
    const bool ok = result.ok();
    std::string text = ok ? std::move(*result) : result.error().text();
    auto deliver = [&](std::string answer_text, EventEmitter::PageStateRead settled) {
      answer(shell::CommandReply{ok, std::move(answer_text), page_state_event(std::move(settled))});
    };
    runtime_.events.deliver_answer(ok ? note : EventEmitter::AnswerNote{}, std::move(text),
                                   page_state, deliver);
    // The crypto library's per-thread state (its error queue) is freed now: once the last command
    // has finished, the process may end before this detached thread does, and the library's
    // clean-up at exit no longer reaches another thread's state.
    OPENSSL_thread_stop();
    finished();
  };
  auto shared_done = std::make_shared<std::function<void(shell::CommandReply)>>(std::move(done));
  // What escapes the thread outside the command's body (answering, say) is recorded as a panic
  // too; the command is then answered with the failure if it was not yet, and counted as ended.
  auto on_panic = [this, command, answered, shared_done](const std::string& description) {
    if (!answered->exchange(true)) {
      (*shared_done)(
          shell::CommandReply{false, RuntimeError::panicked(command, description).text()});
    }
    OPENSSL_thread_stop();
    finished();
  };
  try {
    platform::start_thread([body, shared_done]() { body(*shared_done); }, on_panic).detach();
  } catch (const std::system_error& e) {
    (*shared_done)(shell::CommandReply{false, RuntimeError::command_not_started(e.what()).text()});
    finished();
  }
}

void RuntimeBackend::set_event_sink(shell::EventSink sink) {
  runtime_.events.set_sink(std::move(sink));
}

void RuntimeBackend::set_window_control(shell::WindowControl* window) { window_.store(window); }

bool RuntimeBackend::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void RuntimeBackend::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

}  // namespace qelvo::runtime
