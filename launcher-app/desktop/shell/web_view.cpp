// The web view: its context and settings, the app scheme that serves the embedded files, and the
// policies that keep it on the app origin with no dialog of its own.
#include <iterator>
#include <string>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/app_scheme.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"
#include "desktop/shell/web_view_config.hpp"

namespace qelvo::shell {
namespace {

// The shell arrives as the raw pointer given at registration, so it must stay at its address while
// requests can come. Its assets and policy are read at each request, not copied when the scheme is
// registered.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* shell = static_cast<const ShellWindow*>(data);
  answer_app_request(request, shell->assets, shell->policy);
}

// Never returns null: a missing request or URI becomes an empty string. The text belongs to the
// request and must not be kept beyond it.
const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Every branch settles the decision and returns TRUE. Returning FALSE would pass it on to WebKit's
// default handler.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      if (is_app_uri(request_uri(webkit_navigation_action_get_request(action))))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);  // links, dropped files, other origins
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // window.open, target="_blank"
      return TRUE;
    // The MIME type is known only once the response arrives, so an app URI that passed the
    // navigation check can still be refused here.
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (is_app_uri(request_uri(webkit_response_policy_decision_get_request(response))) &&
          webkit_response_policy_decision_is_mime_type_supported(response))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);  // never a download
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// alert, confirm, prompt and the leave-page question: refused without showing anything.
gboolean refuse_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // TRUE tells WebKit the dialog is handled, so none is shown. An alert needs no answer, and a
  // prompt left without text gives the script null.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // never blocks leaving
      break;
    default:
      break;
  }
  return TRUE;
}

// Cancelling ends the request with no file chosen, and TRUE keeps the default GTK chooser from
// opening.
gboolean refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// TRUE suppresses the print dialog, and as nothing starts the operation, nothing is printed.
gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// Null means no view is made for the request, a second barrier behind the new-window branch of
// decide_policy.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Connected to the context, not the view, so it covers downloads from any view that shares the
// context.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// The start-up trace's view of the page load: its stages and each resource's start and end.
void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Indexed by the value of WebKitLoadEvent, so the order must match that enum:
  // WEBKIT_LOAD_COMMITTED is 2 and gives "load-committed".
  static constexpr const char* kStages[] = {"load-started", "load-redirected", "load-committed",
                                            "load-finished"};
  const auto stage = static_cast<unsigned>(event);
  if (stage < std::size(kStages)) trace_startup(kStages[stage]);
}

// WebKit emits "finished" after a failed load too, so this marks the end of a load, not its
// success. The URI is read at the end and can differ from the one at the start after a redirect.
void trace_resource_done(WebKitWebResource* resource, gpointer) {
  const char* uri = webkit_web_resource_get_uri(resource);
  trace_startup("resource-done", uri ? uri : "");
}

void trace_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                    gpointer) {
  trace_startup("resource-start", request_uri(request));
  g_signal_connect(resource, "finished", G_CALLBACK(trace_resource_done), nullptr);
}

}  // namespace

// False while there is no view or it has no URI yet. The theme watcher asks this for each message
// before it acts on it.
bool ShellWindow::shows_app_page() const {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_app_uri(uri);
}

// The order matters: create_view reads the context, the content manager and the console flag from
// the shell, so all three are set first. The scheme handler keeps the shell's address, so the
// shell must not move or go away while the context can still serve requests.
void create_web_view(ShellWindow& shell, const std::string& storage_dir, bool console_to_stdout) {
  shell.context = new_page_context(storage_dir);
  register_app_scheme(shell.context, serve_asset, &shell);
  g_signal_connect(shell.context, "download-started", G_CALLBACK(refuse_download), nullptr);

  shell.content = webkit_user_content_manager_new();
  install_bridge(shell);

  shell.console_to_stdout = console_to_stdout;
  create_view(shell);
}

void create_view(ShellWindow& shell) {
  WebKitSettings* settings = new_page_settings(shell.console_to_stdout);
  // The context and content manager can be given only at construction, hence g_object_new with
  // properties. The view comes with a floating reference, which a container or the caller must
  // take.
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", shell.content, "settings",
                                            settings, nullptr));
  // The view holds its own reference to the settings, so this one is dropped.
  g_object_unref(settings);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
  g_signal_connect(shell.view, "run-file-chooser", G_CALLBACK(refuse_file_chooser), nullptr);
  g_signal_connect(shell.view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(shell.view, "print", G_CALLBACK(refuse_print), nullptr);
  g_signal_connect(shell.view, "create", G_CALLBACK(refuse_new_view), nullptr);
  // Connected only when tracing is on, so an ordinary start makes no call per load stage or
  // resource.
  if (startup_trace_enabled()) {
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(trace_load), nullptr);
    g_signal_connect(shell.view, "resource-load-started", G_CALLBACK(trace_resource), nullptr);
  }
}

}  // namespace qelvo::shell
