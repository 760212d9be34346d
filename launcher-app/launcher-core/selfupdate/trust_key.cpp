#include "launcher-core/selfupdate/trust_key.hpp"

#include "launcher-core/files/digest_text.hpp"

namespace qelvo::selfupdate {

UpdateResult<std::optional<LauncherUpdateTrustKey>> launcher_update_public_key(
    std::string_view key_text) {
  if (key_text.empty()) return std::optional<LauncherUpdateTrustKey>();
  auto key = minisign::decode_public_key(key_text);
  if (!key) return err(LauncherUpdateError::minisign(key.error().message));
  auto key_sha256 = files::sha256_hex(key_text);
  if (!key_sha256) return err(LauncherUpdateError::minisign(key_sha256.error().text()));
  return std::optional<LauncherUpdateTrustKey>(LauncherUpdateTrustKey{*key, *key_sha256});
}

}  // namespace qelvo::selfupdate
