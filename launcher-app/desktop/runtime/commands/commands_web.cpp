// Commands that open a page of the service in the player's browser.
#include <string>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/commands/web_opener.hpp"

namespace qelvo::runtime {
namespace {

using enum RuntimeError::Kind;

// One row ties a command name to the path appended to the site's base address and to the error
// kind reported when opening fails.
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

}  // namespace

// Scans the table for an exact name and opens the first match; a name without a row ends as
// command-not-found. Base and path are joined as they are, and each path starts with a slash, so
// the base should not end with one.
CommandResult cmd_open_site_page(const std::string& site_base_url, std::string_view command) {
  for (const SitePage& page : kPages) {
    if (page.command != command) continue;
    auto opened = open_web_address(site_base_url + std::string(page.path));
    if (!opened) return err(RuntimeError::with_detail(page.failure, std::move(opened).error()));
    // The answer is JSON text, so success without a value is the word null.
    return std::string("null");
  }
  return err(RuntimeError::command_not_found(command));
}

CommandResult cmd_open_supported_client_download(CommandContext& ctx) {
  // The download is optional and must be tested before it is dereferenced below.
  if (!ctx.runtime.fixed.supported_client_download) {
    return err(RuntimeError::of(DownloadNotConfigured));
  }
  auto opened = open_web_address(ctx.runtime.fixed.supported_client_download->serialized);
  if (!opened) {
    return err(RuntimeError::with_detail(OpenSupportedClientDownload, std::move(opened).error()));
  }
  return std::string("null");
}

}  // namespace qelvo::runtime
