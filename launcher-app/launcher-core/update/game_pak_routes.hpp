// The game archive steps of target preparation: what the installed game_pak is, the check of a
// file against one expected digest, keeping the pristine base as the zstd repair source, and
// restoring the pristine base from it. All of them run inside the preparation job before the
// install marker is written; none replaces a managed target's final file, except that a restore
// publishes the pristine base at game_pak's path after the unrecognized archive there was removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::update {

using install::TargetPreparationError;

// What the installed game_pak is, with its held file where one matched.
struct GamePakIdentification {
  enum class Kind { InstalledFinal, PristineBase, DirectBase, Unrecognized };
  Kind kind = Kind::Unrecognized;
  std::optional<install::VerifiedTargetFile> file;
  // DirectBase: the direct update whose base the file is, and the artifact it names.
  std::optional<content_v2::DirectGamePakUpdate> direct;
  std::optional<content_v2::Artifact> direct_artifact;
};

// The identities a game_pak is compared with, in order: the base; the final when it differs; the
// base of every direct update whose artifactId names an artifact of the release.
std::vector<files::FileIdentity> game_pak_candidates(const content_v2::VerifiedRelease& release,
                                                     const files::FileIdentity& base,
                                                     const files::FileIdentity& final_identity);

// Identifies game_pak: through the verification receipt when it names a candidate of the file's
// size and the file is confirmed unchanged (a stamp that moved between the two readings:
// PreparedTargetChanged as Bundle), else by hashing under "install-game-pak" (a new receipt is
// recorded, its failure ignored). Classified base first, then final, then a direct update's base.
Result<GamePakIdentification, TargetPreparationError> identify_game_pak(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const std::string& game_pak_path, const files::FileIdentity& base,
    const files::FileIdentity& final_identity, const std::string& receipt_path,
    install::TargetChecks& checks, const install::ProgressSink& progress);

// The file at `path` open and rewound when it has exactly `expected` (and the path still names the
// hashed file object: else PathChanged); none when it is absent or differs. Metadata and open
// failures: Storage; read failures: Io; an overflowing count: SizeOverflow.
Result<std::optional<platform::UniqueFd>, TargetPreparationError> verify_game_pak_digest(
    const std::string& path, const files::FileIdentity& expected,
    const install::ProgressSink& progress);

// Keeps a valid existing repair source or writes a new one from the held pristine base: an
// existing file with a second link is RepairPathConflict; one whose content fails the decode is
// removed (only while the path names it) and written again; other failures (an I/O failure of the
// check, a digest the crypto library could not make included) are RepairSource and keep the file.
// The extra headroom counts only when the repair folder and the client root are on one volume.
// While a new one is written, `pristine_base`'s open file description is locked exclusively (the
// step waits for the lock) and unlocked when the step ends: no other open of the base may then
// hold a lock, and `pristine_base` must hold none of its own.
Status<TargetPreparationError> create_repair_source(const content_v2::Artifact& game_pak,
                                                   int pristine_base, const std::string& repair_path,
                                                   const std::string& client_root,
                                                   std::uint64_t extra_headroom,
                                                   const install::ProgressSink& progress);

// The pristine base at game_pak's path: the held base when the caller has confirmed it or
// game_pak already is the base; otherwise game_pak (if still there) is removed and the base
// restored from the verified repair source, published without replacing and re-hashed.
Result<platform::UniqueFd, TargetPreparationError> restore_pristine_base(
    const content_v2::Artifact& game_pak, install::VerifiedRepairSource& source,
    const std::string& game_pak_path, std::optional<platform::UniqueFd> confirmed_base,
    std::uint64_t extra_headroom, const install::ProgressSink& progress);

}  // namespace qelvo::update
