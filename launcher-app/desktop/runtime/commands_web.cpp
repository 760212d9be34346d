// Commands that open a page of the service in the player's browser.
#include <gio/gio.h>

#include "desktop/runtime/commands.hpp"

namespace qelvo::runtime {
namespace {

struct SitePage {
  std::string_view command;
  std::string_view path;
  std::string_view failure;
};

constexpr SitePage kPages[] = {
    {"open_player_guide", "/guide/", "could not open the player guide: "},
    {"open_unsupported_client_guide", "/guide/troubleshooting/#unsupported-client",
     "could not open the unsupported client guide: "},
    {"open_create_account", "/account/register", "could not open the account page: "},
    {"open_required_password_reset", "/account/required-password-reset",
     "could not open the password reset page: "},
};

// Hands the address to the desktop's default handler (never a shell).
Status<std::string> open_with_default_handler(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err(std::move(text));
  }
  return ok_unit;
}

}  // namespace

CommandResult cmd_open_site_page(const std::string& site_base_url, std::string_view command) {
  for (const SitePage& page : kPages) {
    if (page.command != command) continue;
    auto opened = open_with_default_handler(site_base_url + std::string(page.path));
    if (!opened) return err(std::string(page.failure) + opened.error());
    return std::string("null");
  }
  return err(command_not_found_text(command));
}

CommandResult cmd_open_supported_client_download(CommandContext& ctx) {
  if (!ctx.runtime.supported_client_download) {
    return err(std::string("the supported client download is not configured"));
  }
  auto opened = open_with_default_handler(ctx.runtime.supported_client_download->serialized);
  if (!opened) return err("could not open the supported client download: " + opened.error());
  return std::string("null");
}

}  // namespace qelvo::runtime
