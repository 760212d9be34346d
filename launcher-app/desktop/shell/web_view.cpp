// The web view: its storage, the app scheme that serves the embedded files with the content
// security policy, and the policies that keep it on the app origin with no dialog of its own.
#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"

namespace qelvo::shell {
namespace {

void finish(WebKitURISchemeRequest* request, guint status, const char* reason,
            const std::string& content_type, std::string bytes, const std::string& policy,
            const std::optional<std::string>& preload_links = std::nullopt) {
  gsize size = bytes.size();
  GBytes* data = g_bytes_new_take(g_memdup2(bytes.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With explicit headers WebKit takes the type from them, not from set_content_type.
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (preload_links) soup_message_headers_replace(headers, "Link", preload_links->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> key = asset_key_for_uri(uri ? uri : "");
  std::optional<Asset> asset;
  if (key && shell->assets != nullptr) asset = load_asset(*shell->assets, *key);
  if (!asset) {
    finish(request, 404, "Not Found", "text/plain; charset=utf-8", "not found", shell->policy);
    return;
  }
  finish(request, 200, "OK", asset->content_type, std::move(asset->bytes), shell->policy,
         first_view_preload_links(*key));
}

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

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

gboolean refuse_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean refuse_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// The start-up trace's view of the page load: its stages and each resource's start and end.
void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kStages[] = {"load-started", "load-redirected", "load-committed",
                                            "load-finished"};
  if (event >= 0 && event < 4) trace_startup(kStages[event]);
}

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

void disable_unused_features(WebKitSettings* settings) {
  // The page is a static document with a few small CSS animations: drawn on the CPU it needs no GL
  // context, compositor thread or GPU buffers in the web process, which start faster and hold less
  // memory than the accelerated path (with or without a GPU).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  // No media, capture, real-time connections or audio graphs on the page.
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // One document that is never navigated away from: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

bool ShellWindow::shows_app_page() const {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr && is_app_uri(uri);
}

void create_web_view(ShellWindow& shell, const std::string& storage_dir, bool console_to_stdout) {
  std::string cache_dir = storage_dir + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", storage_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  shell.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The smallest model that keeps an in-memory cache: without one, each file the engine fetches
  // ahead (the head's preloads, the page's own preload list) is fetched again when the page uses
  // it. Nothing of the app scheme is kept on disk (every file is sent "no-store").
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(shell.context, std::string(kAppScheme).c_str(),
                                         serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  g_signal_connect(shell.context, "download-started", G_CALLBACK(refuse_download), nullptr);

  shell.content = webkit_user_content_manager_new();
  install_bridge(shell);

  WebKitSettings* settings = webkit_settings_new();
  disable_unused_features(settings);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  if (console_to_stdout)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", shell.content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
  g_signal_connect(shell.view, "run-file-chooser", G_CALLBACK(refuse_file_chooser), nullptr);
  g_signal_connect(shell.view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(shell.view, "print", G_CALLBACK(refuse_print), nullptr);
  g_signal_connect(shell.view, "create", G_CALLBACK(refuse_new_view), nullptr);
  if (startup_trace_enabled()) {
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(trace_load), nullptr);
    g_signal_connect(shell.view, "resource-load-started", G_CALLBACK(trace_resource), nullptr);
  }
}

}  // namespace qelvo::shell
