/*
 * Serves the app scheme's requests from the embedded files through WebKit. A request's URI becomes
 * an asset key, the key an asset, and finish turns the outcome into a response. Found and missing
 * files both go through finish, so a 404 carries the same policy and caching headers, only without
 * Link.
 */
#include "desktop/shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include <optional>
#include <utility>

#include "desktop/shell/app_origin.hpp"

namespace qelvo::shell {
namespace {

void finish(WebKitURISchemeRequest* request, guint status, const char* reason,
            const std::string& content_type, std::string bytes, const std::string& policy,
            const std::optional<std::string>& preload_links = std::nullopt) {
  gsize size = bytes.size();
  // The GBytes frees its memory with g_free, so it needs a GLib copy and cannot adopt the string's
  // buffer. An empty file gives a null pointer with size 0, which GBytes accepts.
  GBytes* data = g_bytes_new_take(g_memdup2(bytes.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  // The stream holds its own reference to the data, as the response later does to the stream, so
  // the local ones are dropped here.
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

}  // namespace

void register_app_scheme(WebKitWebContext* context, WebKitURISchemeRequestCallback serve,
                         gpointer data) {
  const std::string scheme(kAppScheme);
  // No destroy notify is passed, so WebKit never frees `data`; the caller must keep it alive as
  // long as requests can arrive.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void answer_app_request(WebKitURISchemeRequest* request, const AssetTable* assets,
                        const std::string& policy) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> key = asset_key_for_uri(uri ? uri : "");
  std::optional<Asset> asset;
  if (key && assets != nullptr) asset = load_asset(*assets, *key);
  // A refused URI, a null table and a failed load all end here.
  if (!asset) {
    finish(request, 404, "Not Found", "text/plain; charset=utf-8", "not found", policy);
    return;
  }
  // An asset is loaded only when the key is set, so *key is valid here.
  finish(request, 200, "OK", asset->content_type, std::move(asset->bytes), policy,
         first_view_preload_links(*key));
}

}  // namespace qelvo::shell
