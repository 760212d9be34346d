// The bodies of the 22 commands. Each runs on its own worker thread, receives the call's
// arguments, and answers with a JSON text or one error.
#pragma once

#include <string>
#include <string_view>

#include "desktop/runtime/commands/dispatcher.hpp"
#include "desktop/runtime/record/command_result.hpp"
#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/state/runtime_error.hpp"
#include "desktop/shell/backend.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// What a body receives: the runtime (the application handle is its event emitter) and the window
// that sent the call (absent when there is none, as in the headless driver).
struct CommandContext {
  LauncherRuntime& runtime;
  shell::WindowControl* window = nullptr;
};

// Runs the named command's body (the name must be one of the 22).
CommandResult run_command(CommandContext& ctx, std::string_view name, const CommandArgs& args);

// Bodies, by group.
CommandResult cmd_get_state(CommandContext& ctx);
CommandResult cmd_get_settings(CommandContext& ctx);
CommandResult cmd_set_client_root(CommandContext& ctx, const std::string& client_root);
CommandResult cmd_set_window_decorations(CommandContext& ctx, bool enabled);
CommandResult cmd_set_proton(const std::string& proton_path);
CommandResult cmd_detect_proton();

CommandResult cmd_initialize(CommandContext& ctx);
CommandResult cmd_login(CommandContext& ctx, std::string username, SecretString password);
CommandResult cmd_logout(CommandContext& ctx);
CommandResult cmd_poll_service(CommandContext& ctx);
CommandResult cmd_refresh_status(CommandContext& ctx);
CommandResult cmd_force_full_verification(CommandContext& ctx);

CommandResult cmd_update_client(CommandContext& ctx);
CommandResult cmd_play(CommandContext& ctx);

CommandResult cmd_get_launcher_update_state(CommandContext& ctx);
CommandResult cmd_check_launcher_update(CommandContext& ctx);
CommandResult cmd_install_launcher_update(CommandContext& ctx);

// The four fixed pages of the service's web site, and the supported-client download.
CommandResult cmd_open_site_page(const std::string& site_base_url, std::string_view command);
CommandResult cmd_open_supported_client_download(CommandContext& ctx);

}  // namespace qelvo::runtime
