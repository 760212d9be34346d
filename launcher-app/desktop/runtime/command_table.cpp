#include "desktop/runtime/commands.hpp"

namespace qelvo::runtime {

CommandResult run_command(CommandContext& ctx, std::string_view name, const CommandArgs& args) {
  if (name == "initialize") return cmd_initialize(ctx);
  if (name == "get_state") return cmd_get_state(ctx);
  if (name == "get_settings") return cmd_get_settings(ctx);
  if (name == "login") {
    auto username = args.string("username");
    if (!username) return err(std::move(username).error());
    auto password = args.secret("password");
    if (!password) return err(std::move(password).error());
    return cmd_login(ctx, std::move(*username), std::move(*password));
  }
  if (name == "logout") return cmd_logout(ctx);
  if (name == "poll_service") return cmd_poll_service(ctx);
  if (name == "refresh_status") return cmd_refresh_status(ctx);
  if (name == "force_full_verification") return cmd_force_full_verification(ctx);
  if (name == "set_client_root") {
    auto root = args.string("clientRoot");
    if (!root) return err(std::move(root).error());
    return cmd_set_client_root(ctx, *root);
  }
  if (name == "set_proton") {
    auto path = args.string("protonPath");
    if (!path) return err(std::move(path).error());
    return cmd_set_proton(*path);
  }
  if (name == "detect_proton") return cmd_detect_proton();
  if (name == "set_window_decorations") {
    auto enabled = args.boolean("enabled");
    if (!enabled) return err(std::move(enabled).error());
    return cmd_set_window_decorations(ctx, *enabled);
  }
  if (name == "update_client") return cmd_update_client(ctx);
  if (name == "play") return cmd_play(ctx);
  if (name == "get_launcher_update_state") return cmd_get_launcher_update_state(ctx);
  if (name == "check_launcher_update") return cmd_check_launcher_update(ctx);
  if (name == "install_launcher_update") return cmd_install_launcher_update(ctx);
  if (name == "open_supported_client_download") return cmd_open_supported_client_download(ctx);
  if (name.starts_with("open_")) return cmd_open_site_page(ctx.runtime.site_base_url, name);
  return err(command_not_found_text(name));
}

}  // namespace qelvo::runtime
