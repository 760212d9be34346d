#include "desktop/shell/web_view_config.hpp"

namespace qelvo::shell {

WebKitWebContext* new_page_context(const std::string& storage_dir) {
  const std::string cache_dir = storage_dir + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", storage_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The smallest model that keeps an in-memory cache: without one, each file the engine fetches
  // ahead (the head's preloads, the page's own preload list) is fetched again when the page uses
  // it. Nothing of the app scheme is kept on disk (every file is sent "no-store").
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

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

WebKitSettings* new_page_settings(bool console_to_stdout) {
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
  return settings;
}

}  // namespace qelvo::shell
