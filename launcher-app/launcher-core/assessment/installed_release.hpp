// Which older release the client's game archive was last verified against: the release named by
// the verification receipt, when it is older than the required release, of the same platform, and
// still vouched for by the acceptance pin (whose trust key and newest release are the required
// ones) through the signed-envelope cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"

namespace qelvo::assessment {

// Never fails: any failure (no or unusable receipt, no pin, another key, a pin that does not name
// the required release, a release that does not verify again, no cached envelope) gives none.
// Takes the pin lock, waiting without a time limit, and releases it before returning.
std::optional<content_v2::VerifiedRelease> load_installed_release(
    const content_v2::VerifiedRelease& required, const content_v2::ContentTrustKey& key,
    const std::string& pin_path, const std::string& receipt_path, std::string_view catalog_text);

}  // namespace qelvo::assessment
