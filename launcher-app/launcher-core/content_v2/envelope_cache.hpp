// The signed-envelope cache: the exact manifest and signature bytes of every accepted release, kept
// beside the acceptance pin under ".qelvo-v2e/v1/<product>/<channel>/<keySha256>/" as
// "<manifestSha256>.json" and "<manifestSha256>.minisig". Published files are immutable: a name,
// once there, always holds the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/signature_envelope.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::content_v2 {

struct EnvelopePaths {
  std::string manifest;
  std::string signature;
};

// The folder and name of a path of the content state (the pin, a cache file), made absolute;
// PinInvalid when it has no parent folder.
ContentResult<files::ParentAndName> content_state_location(const std::string& path);

// The two cache files of a release under a trust key. PinInvalid when the pin path has no parent
// folder; Sha256Invalid when a digest is not 64 lower-case hexadecimal digits (the digests become
// file and folder names).
ContentResult<EnvelopePaths> signed_envelope_paths(const std::string& pin_path,
                                                   std::string_view key_sha256,
                                                   std::string_view manifest_sha256);

// Publishes `bytes` (1..=limit) under `final_path` unless an identical file is already there; a
// file with other bytes is never replaced (ConflictingCachedFile). Before a new stage is made, the
// stages in the folder that ended writers left behind are removed, best effort (the rule of
// files/leftover_temporaries.hpp).
ContentStatus write_envelope_file(const std::string& final_path, std::string_view bytes,
                                  std::uint64_t limit);

struct EnvelopeStage {
  platform::UniqueFd fd;
  std::string path;
};
// A new stage file ".new-<pid>-<n>" in `dir` (n from a process-wide counter), up to 128 attempts.
ContentResult<EnvelopeStage> create_envelope_stage(const std::string& dir);
// The next value the stage counter will hand out (for diagnostics and tests).
std::uint64_t envelope_stage_counter_peek();

// Reads and re-verifies (without a clock) the cached envelope of the release with digest
// `manifest_sha256` and `sequence`. The caller holds the pin lock.
ContentResult<VerifiedRelease> load_cached_envelope(
    const std::string& pin_path, std::string_view manifest_sha256, std::uint64_t sequence,
    const ContentTrustKey& key, ClientPlatform platform, std::string_view catalog_text);

}  // namespace qelvo::content_v2
