// The update channel's trust key: the one Minisign public key whose signatures the update check
// accepts, fixed at build time and passed in as its text, with keySha256 (the SHA-256 of the whole
// text, both line feeds included), which names the key in the update pin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/minisign.hpp"
#include "launcher-core/selfupdate/error.hpp"

namespace qelvo::selfupdate {

struct LauncherUpdateTrustKey {
  minisign::PublicKey key;
  std::string keySha256;
};

// None for an empty text (a build without an update key); else the decoded key, or the Minisign
// error with the decoder's description (which fails the launcher's start-up).
UpdateResult<std::optional<LauncherUpdateTrustKey>> launcher_update_public_key(
    std::string_view key_text);

}  // namespace qelvo::selfupdate
