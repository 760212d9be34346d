// The small value types content verification shares with the rest of the launcher (managed target
// ids, client platforms, file identities), taken from the safe-file layer's records.
#pragma once

#include <array>
#include <string_view>

#include "launcher-core/files/file_records.hpp"
#include "platform/base/result.hpp"

namespace qelvo::content_v2 {

using files::client_platform_json;
using files::client_platform_name;
using files::ClientPlatform;
using files::file_identity_json;
using files::FileIdentity;
using files::kTargetIds;
using files::read_file_identity;
using files::read_target_id;
using files::target_id_json;
using files::TargetId;

inline constexpr std::array<ClientPlatform, 2> kClientPlatforms{ClientPlatform::Windows,
                                                                ClientPlatform::LinuxProton};
inline constexpr std::array<std::string_view, 4> kTargetIdJson{"client-compact", "cry-render-d3d10",
                                                               "cry-system", "game-pak"};
// "ClientCompact", "CryRenderD3d10", "CrySystem", "GamePak".
std::string_view target_id_name(TargetId t);

}  // namespace qelvo::content_v2
