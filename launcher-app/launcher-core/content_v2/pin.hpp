// The acceptance pin (content-v2-pin.json): per trust key, the highest release sequence ever
// accepted, so that an older signed release offered later is refused as a rollback. Its lock file
// serialises acceptance and the loads of pinned releases across threads and processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::content_v2 {

inline constexpr std::uint64_t kPinSizeLimit = 4096;

struct ManifestPin {
  std::uint32_t schemaVersion = 1;
  std::string product;
  std::string channel;
  std::string keySha256;
  std::uint64_t highestSequence = 0;
  std::string manifestSha256;
  std::string expiresAt;
  bool operator==(const ManifestPin&) const = default;
};

// The pin lock, "." + pin file name + ".qelvo-lock" beside the pin. Waits without a time limit, so
// run it on a blocking worker. Dropping the guard releases the lock.
ContentResult<locks::LockFileGuard> lock_manifest_pin(const std::string& pin_path);
// Path of the pin lock file.
ContentResult<std::string> manifest_pin_lock_path(const std::string& pin_path);

// No pin when the file does not exist. The caller holds the pin lock.
ContentResult<std::optional<ManifestPin>> load_manifest_pin(const std::string& pin_path);
ContentStatus validate_manifest_pin(const ManifestPin& pin);
// Canonical bytes plus one LF.
ContentResult<std::string> serialize_manifest_pin(const ManifestPin& pin);

// Accepts a freshly verified release: refuses a rollback, a conflicting release at the high-water
// mark and a pin of another trust key; re-verifies the release from its own bytes; writes its
// envelope to the cache; raises the pin when the sequence is higher. Returns the pin in force. The
// caller holds the pin lock.
ContentResult<ManifestPin> accept_content_manifest(const std::string& pin_path,
                                                   const VerifiedRelease& release,
                                                   const ContentTrustKey& key,
                                                   std::string_view catalog_text);

}  // namespace qelvo::content_v2
