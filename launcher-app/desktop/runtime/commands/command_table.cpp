// The command table: each command's name, lock policy, entry and the state that goes with its
// answer (with the settings for the two commands that change them; Proton selection is refused on
// this build and changes nothing). An entry decodes the arguments the body needs (the first
// missing or ill-typed key answers the call) and runs the body.
#include <algorithm>
#include <array>

#include "desktop/runtime/commands/commands.hpp"

namespace qelvo::runtime {
namespace {

template <CommandResult (*Body)(CommandContext&)>
CommandResult without_arguments(CommandContext& ctx, const CommandArgs&) {
  return Body(ctx);
}

CommandResult login(CommandContext& ctx, const CommandArgs& args) {
  auto username = args.string("username");
  if (!username) return err(std::move(username).error());
  auto password = args.secret("password");
  if (!password) return err(std::move(password).error());
  return cmd_login(ctx, std::move(*username), std::move(*password));
}

CommandResult set_client_root(CommandContext& ctx, const CommandArgs& args) {
  auto root = args.string("clientRoot");
  if (!root) return err(std::move(root).error());
  return cmd_set_client_root(ctx, *root);
}

CommandResult set_proton(CommandContext&, const CommandArgs& args) {
  auto path = args.string("protonPath");
  if (!path) return err(std::move(path).error());
  return cmd_set_proton(*path);
}

CommandResult detect_proton(CommandContext&, const CommandArgs&) { return cmd_detect_proton(); }

CommandResult set_window_decorations(CommandContext& ctx, const CommandArgs& args) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return err(std::move(enabled).error());
  return cmd_set_window_decorations(ctx, *enabled);
}

// The four fixed pages of the web site: the page is chosen by the command's name.
CommandResult open_site_page(CommandContext& ctx, const CommandArgs& args) {
  return cmd_open_site_page(ctx.runtime.fixed.site_base_url, args.command());
}

using enum LockPolicy;

constexpr std::array<CommandSpec, 22> kCommands = {{
    {"initialize", WaitClientOperation, without_arguments<cmd_initialize>},
    {"get_state", None, without_arguments<cmd_get_state>},
    {"get_settings", None, without_arguments<cmd_get_settings>},
    {"login", TryClientOperation, login},
    {"logout", TryClientOperation, without_arguments<cmd_logout>},
    {"poll_service", TryClientOperation, without_arguments<cmd_poll_service>},
    {"refresh_status", TryClientOperation, without_arguments<cmd_refresh_status>},
    {"force_full_verification", TryClientOperation, without_arguments<cmd_force_full_verification>},
    {"set_client_root", TryClientOperation, set_client_root, PageState::Settings},
    {"set_proton", None, set_proton},
    {"detect_proton", None, detect_proton},
    {"set_window_decorations", None, set_window_decorations, PageState::Settings},
    {"update_client", TryClientOperation, without_arguments<cmd_update_client>},
    {"play", TryClientOperation, without_arguments<cmd_play>},
    {"get_launcher_update_state", None, without_arguments<cmd_get_launcher_update_state>,
     PageState::LauncherUpdate},
    {"check_launcher_update", WaitLauncherUpdate, without_arguments<cmd_check_launcher_update>,
     PageState::LauncherUpdate},
    {"install_launcher_update", TryClientOperationThenWaitLauncherUpdate,
     without_arguments<cmd_install_launcher_update>, PageState::LauncherUpdate},
    {"open_player_guide", None, open_site_page},
    {"open_create_account", None, open_site_page},
    {"open_required_password_reset", None, open_site_page},
    {"open_unsupported_client_guide", None, open_site_page},
    {"open_supported_client_download", None, without_arguments<cmd_open_supported_client_download>},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  auto found = std::find_if(kCommands.begin(), kCommands.end(),
                            [name](const CommandSpec& spec) { return spec.name == name; });
  return found == kCommands.end() ? nullptr : &*found;
}

CommandResult run_command(CommandContext& ctx, std::string_view name, const CommandArgs& args) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return err(RuntimeError::command_not_found(name));
  return spec->run(ctx, args);
}

}  // namespace qelvo::runtime
