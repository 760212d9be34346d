// The one native dialog the page may open: the folder picker.
#include <string>

#include "desktop/shell/shell_window.hpp"

namespace qelvo::shell {
namespace {

struct PickerRequest {
  ShellWindow* shell;
  std::shared_ptr<WindowGate> gate;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<EventPump> events;
  unsigned page;  // the page that asked (EventPump::page)
};

std::string string_property(JSCValue* object, const char* name) {
  std::string out;
  if (object == nullptr || !jsc_value_is_object(object)) return out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickerRequest*>(data);
  // A page that has ended is not answered: its reply is only released.
  if (request->page == request->events->page()) {
    JSCValue* value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (path != nullptr) value = jsc_value_new_string(request->context, path);
      g_free(path);
    }
    if (value == nullptr) value = jsc_value_new_null(request->context);  // cancelled
    webkit_script_message_reply_return_value(request->reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(request->reply);
  g_object_unref(request->context);
  if (request->gate->open.load()) request->shell->picker_open = false;
  delete request;
  g_object_unref(dialog);
}

}  // namespace

void open_folder_picker(ShellWindow& shell, WebKitScriptMessageReply* reply, JSCValue* options) {
  if (shell.picker_open) {
    webkit_script_message_reply_return_error_message(reply, "the folder picker is already open");
    return;
  }
  std::string title = string_property(options, "title");
  std::string start = string_property(options, "defaultPath");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? "Select folder" : title.c_str(), GTK_WINDOW(shell.window),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // Without a usable starting folder the chooser would open on its recent-files list, where a
  // typed location cannot be chosen: start in the home folder instead.
  if (!start.empty() && g_path_is_absolute(start.c_str()) &&
      g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  } else {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  }
  auto* request = new PickerRequest{&shell,
                                    shell.gate,
                                    webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(options))),
                                    shell.events,
                                    shell.events->page()};
  shell.picker_open = true;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qelvo::shell
