// Commands that open a page of the service in the player's browser.
#include <gio/gio.h>

#include "desktop/runtime/commands.hpp"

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
