// What the window needs of the launcher's back end, and what the back end may ask of the window.
// The shell calls commands only through Backend; the runtime never includes GTK.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/event_queue.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::shell {

// A command's answer: its JSON result, or its one error text; and the event that carries the
// launcher's state as it stood when the answer took its place among the events ("state-changed"
// with the state snapshot, "launcher-update-changed" with the launcher-update state, and after a
// command that changes the settings "settings-changed" with the settings and the state snapshot).
// A page shown after the one that asked takes that event in place of the answer; without it,
// nothing.
struct CommandReply {
  bool ok = false;
  std::string body;  // JSON text when ok, the error text otherwise
  std::optional<PendingEvent> page_state;
};

// Events pushed to the page: name ("state-changed", ...) and the payload as JSON text.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// Window operations the back end may request; the shell marshals them to the GTK main thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_decorations(bool decorated) = 0;
  // Closes the window as the player would, which ends the window's loop; ignored once it is gone.
  virtual void close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Starts the command on a worker thread (never blocks the caller); `done` may run on any thread.
  // The arguments travel in a wiping buffer: they may hold the password.
  virtual void invoke(const std::string& command, SecretString args_json,
                      std::function<void(CommandReply)> done) = 0;
  // Registers where events go; called once before the page loads. May be called from any thread.
  virtual void set_event_sink(EventSink sink) = 0;
  // Registers the window operations; called once the window exists.
  virtual void set_window_control(WindowControl* window) = 0;
};

}  // namespace qelvo::shell
