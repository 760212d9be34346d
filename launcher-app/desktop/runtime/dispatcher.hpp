// The 22 commands of the page: their exact names, the decoding of their arguments with the shell's
// argument texts, and the hand-off of each call to its body on a worker thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

inline constexpr std::array<std::string_view, 22> kCommandNames = {
    "initialize",
    "get_state",
    "get_settings",
    "login",
    "logout",
    "poll_service",
    "refresh_status",
    "force_full_verification",
    "set_client_root",
    "set_proton",
    "detect_proton",
    "set_window_decorations",
    "update_client",
    "play",
    "get_launcher_update_state",
    "check_launcher_update",
    "install_launcher_update",
    "open_player_guide",
    "open_create_account",
    "open_required_password_reset",
    "open_unsupported_client_guide",
    "open_supported_client_download",
};

// Exact, case-sensitive.
bool is_command(std::string_view name);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

// The call's arguments (a JSON object; extra keys are ignored).
class CommandArgs {
 public:
  // Parses the arguments text of a call; empty text means no arguments.
  static Result<CommandArgs, std::string> parse(std::string_view command, std::string_view text);

  // A required string: "command <name> missing required key <key>" when absent, "invalid args
  // `<key>` for command `<name>`: <decoder's description>" when not a string.
  Result<std::string, std::string> string(std::string_view key) const;
  // The same for a secret text (wiped when dropped).
  Result<SecretString, std::string> secret(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;

 private:
  std::string command_;
  json::Value value_;
};

}  // namespace qelvo::runtime
