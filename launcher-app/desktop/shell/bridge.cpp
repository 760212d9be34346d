// The native half of the bridge: the page's messages become back-end calls, and their answers
// resolve or reject the page's promises on the main thread, in order with the events.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/glib_handles.hpp"
#include "desktop/shell/hook_points.hpp"
#include "desktop/shell/init_script.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"

namespace qelvo::shell {
namespace {

constexpr const char* kInvokeHandler = "qelvoInvoke";
constexpr const char* kDialogHandler = "qelvoDialog";
constexpr const char* kPaintHandler = "qelvoPainted";
constexpr const char* kRefused = "not allowed from this origin";

constexpr const char* kStartCommand = "initialize";

// One reply owed to the page numbered `page` (EventPump::page). Created and used on the main
// thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  unsigned page;
  std::string command;
  std::atomic<bool> answered{false};
};

// Frees what the reply holds, once it has been answered or when it never will be.
void free_reply(PendingReply* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

void answer(PendingReply* pending, const CommandReply& outcome) {
  trace_startup("answer-delivered", pending->command);
  if (outcome.ok) {
    GObjectRef<JSCValue> value(jsc_value_new_from_json(pending->context, outcome.body.c_str()));
    if (jsc_context_get_exception(pending->context) != nullptr) {
      jsc_context_clear_exception(pending->context);
      value.reset();
    }
    if (value) {
      webkit_script_message_reply_return_value(pending->reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(pending->reply,
                                                       "the command answered invalid JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, outcome.body.c_str());
  }
  free_reply(pending);
}

// The answer as the event pump takes it: handed to the page that asked when that page is still
// shown, else released, with the launcher's state at the answer's place in its stead.
PendingAnswer pending_answer(PendingReply* pending, CommandReply outcome) {
  PendingAnswer owed;
  owed.page = pending->page;
  owed.in_place = std::move(outcome.page_state);
  owed.deliver = [pending, outcome = std::move(outcome)] { answer(pending, outcome); };
  owed.release = [pending] {
    trace_startup("answer-released", pending->command);
    free_reply(pending);
  };
  return owed;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  if (!shell->shows_app_page()) {
    webkit_script_message_reply_return_error_message(reply, kRefused);
    return TRUE;
  }
  std::string command;
  // The arguments may hold the password: they go from GLib's buffer (wiped) to a wiping one.
  SecretString args("{}");
  bool valid = false;
  if (jsc_value_is_object(message)) {
    GObjectRef<JSCValue> cmd(jsc_value_object_get_property(message, "cmd"));
    GObjectRef<JSCValue> arg(jsc_value_object_get_property(message, "args"));
    if (cmd && jsc_value_is_string(cmd.get())) {
      GChars text(jsc_value_to_string(cmd.get()));
      command = text ? text.get() : "";
      valid = true;
      if (arg && !jsc_value_is_null(arg.get()) && !jsc_value_is_undefined(arg.get())) {
        char* json = jsc_value_to_json(arg.get(), 0);
        if (json != nullptr) {
          args = adopt_secret_chars(json);
        } else {
          valid = false;
        }
      }
    }
  }
  if (!valid) {
    webkit_script_message_reply_return_error_message(reply, "invalid command call");
    return TRUE;
  }
  if (command == kStartCommand) shell->start_asked = true;
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                   shell->events->page(), command};
  // The answer travels the events' path: it reaches the page after every event emitted before it.
  shell->backend->invoke(
      command, std::move(args), [pending, events = shell->events](CommandReply outcome) {
        if (pending->answered.exchange(true)) return;  // answered once only
        PendingAnswer owed = pending_answer(pending, std::move(outcome));
        if (hook_points::hold_answer(pending->command, owed)) return;
        events->push_answer(std::move(owed));
      });
  return TRUE;
}

gboolean on_dialog(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  if (!shell->shows_app_page()) {
    webkit_script_message_reply_return_error_message(reply, kRefused);
    return TRUE;
  }
  open_folder_picker(*shell, reply, message);
  return TRUE;
}

gboolean on_painted(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  GObjectRef<JSCValue> null_value(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null_value.get());
  if (shell->shows_app_page() && !shell->painted) {
    shell->painted = true;
    if (shell->on_first_paint) shell->on_first_paint();
  }
  return TRUE;
}

void add_handler(ShellWindow& shell, const char* name, GCallback callback) {
  std::string signal = std::string("script-message-with-reply-received::") + name;
  g_signal_connect(shell.content, signal.c_str(), callback, &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content, name,
                                                                         nullptr);
}

}  // namespace

void install_bridge(ShellWindow& shell) {
  add_handler(shell, kInvokeHandler, G_CALLBACK(on_invoke));
  add_handler(shell, kDialogHandler, G_CALLBACK(on_dialog));
  add_handler(shell, kPaintHandler, G_CALLBACK(on_painted));
  const InitScript& bridge = bridge_init_script();
  std::string source(bridge.source);
  const char* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(shell.content, script);
  webkit_user_script_unref(script);
}

}  // namespace qelvo::shell
