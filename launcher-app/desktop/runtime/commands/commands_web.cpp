// Commands that open a page of the service in the player's browser.
#include <gio/gio.h>

#include <string>

#include "desktop/runtime/commands/commands.hpp"

namespace qelvo::runtime {
namespace {

using enum RuntimeError::Kind;

struct SitePage {
  std::string_view command;
  std::string_view path;
  RuntimeError::Kind failure;
};

constexpr SitePage kPages[] = {
    {"open_player_guide", "/guide/", OpenPlayerGuide},
    {"open_unsupported_client_guide", "/guide/troubleshooting/#unsupported-client",
     OpenUnsupportedClientGuide},
    {"open_create_account", "/account/register", OpenAccountPage},
    {"open_required_password_reset", "/account/required-password-reset", OpenPasswordResetPage},
};

// The application the desktop opens addresses of this scheme ("https") with, if any.
bool scheme_has_handler(const std::string& scheme) {
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler == nullptr) return false;
  g_object_unref(handler);
  return true;
}

// Hands the address to the desktop's default handler (never a shell). A failure's text is the
// opener's; when no application is set for the address's scheme at all, the opener says only
// "Operation not supported", so the text then names what is missing.
Status<std::string> open_with_default_handler(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return ok_unit;
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  if (char* parsed = g_uri_parse_scheme(address.c_str())) {
    const std::string scheme = parsed;
    g_free(parsed);
    if (!scheme_has_handler(scheme)) {
      text = "no application is set to open " + scheme + " addresses (" + text + ")";
    }
  }
  return err(std::move(text));
}

}  // namespace

CommandResult cmd_open_site_page(const std::string& site_base_url, std::string_view command) {
  for (const SitePage& page : kPages) {
    if (page.command != command) continue;
    auto opened = open_with_default_handler(site_base_url + std::string(page.path));
    if (!opened) return err(RuntimeError::with_detail(page.failure, std::move(opened).error()));
    return std::string("null");
  }
  return err(RuntimeError::command_not_found(command));
}

CommandResult cmd_open_supported_client_download(CommandContext& ctx) {
  if (!ctx.runtime.fixed.supported_client_download) {
    return err(RuntimeError::of(DownloadNotConfigured));
  }
  auto opened = open_with_default_handler(ctx.runtime.fixed.supported_client_download->serialized);
  if (!opened) {
    return err(RuntimeError::with_detail(OpenSupportedClientDownload, std::move(opened).error()));
  }
  return std::string("null");
}

}  // namespace qelvo::runtime
