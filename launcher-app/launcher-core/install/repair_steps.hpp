// The repair-source steps as target preparation and the assessment call them: writing the repair
// source from the pristine base, restoring the pristine base from it, and checking an existing one.
// A step holds its repair side lock for its whole run; before publication every failure removes
// the stage by identity; publication never replaces; a failure after publication leaves the
// published file in place (CommittedButUnverified).
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/content_v2/manifest_records.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/repair_source_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

// A repair source that passed the full decode: its open file (rewound, locked over the whole file
// with platform::lock_for_reading until it is closed), its absolute path and its own identity.
struct VerifiedRepairSource {
  platform::UniqueFd file;
  files::FileIdentity source;  // size and SHA-256 of the compressed file
  files::FileIdentity base;    // the pristine base it restores
  std::string path;            // absolute, lexical
};

// Writes the repair source at `repair_path` from the open pristine base `base_file`: preconditions
// of the game-pak `artifact`; side paths and folder; the repair lock; a stale stage removed; no
// output yet; free space of the volume at least repair_create_headroom(base size, extra_bytes)
// (the caller passes 0 when the base and the repair source lie on different volumes); the base a
// regular file, locked over the whole file with platform::lock_for_reading, waiting until granted
// (Io), of the signed size; compressed into a new stage; published without replacing; the
// published file decoded again (BindingRepairSource), its length and SHA-256 required to be those
// of the bytes the compression wrote.
// The base's lock is taken for the step and released on every way out of it. It is exclusive
// through a description of its own, or, where the base may not be written here, shared on the open
// file description `base_file` may share with other descriptors of the caller; so the caller must
// hold no lock of its own on the base, and no other open description of the base may be locked
// exclusively while the step runs (the step would wait for it).
Result<VerifiedRepairSource, RepairSourceError> create_repair_source_file(
    const content_v2::Artifact& artifact, int base_file, const std::string& repair_path,
    std::uint64_t extra_bytes, const ProgressSink& progress, int workers);

// Restores the pristine base at `target_path` (game_pak, which must not exist) from a verified
// repair source: the same preparation with the headroom base size + extra_bytes ("pristine restore
// headroom" on overflow), decompressed into a new stage, published without replacing and re-hashed
// (BindingPristineBase). Gives the published file, open and rewound; the step's locks (the repair
// lock, the published file's own) are released before it returns, on every path.
Result<platform::UniqueFd, RepairSourceError> restore_pristine_base_file(
    const content_v2::Artifact& artifact, VerifiedRepairSource& source,
    const std::string& target_path, std::uint64_t extra_bytes, const ProgressSink& progress);

// The full check of the repair source at `path` before anything relies on it, in order: opened as a
// regular file without following links (Storage with the safe-file text; a failed metadata query:
// Storage with its I/O text); exactly one link (RepairPathConflict with `path`); then
// verify_repair_source (RepairSource carrying its error). The file is closed on every failure.
Result<VerifiedRepairSource, TargetPreparationError> check_repair_source(
    const std::string& path, const content_v2::Artifact& artifact, const ProgressSink& progress);

// Verifies an open repair source against the game-pak artifact, in order: its metadata (Io); a
// regular file (InputNotRegular); `path` made absolute (StoragePath); the artifact's preconditions;
// a whole-file lock with platform::lock_for_reading, waiting until granted (Io); its size within
// 1..=compress bound; the full decode (VerifyingRepairSource); rewound (Io). The lock stays with
// the returned file, which may be a new descriptor of the same file rather than `file`.
Result<VerifiedRepairSource, RepairSourceError> verify_repair_source(
    platform::UniqueFd file, const std::string& path, const content_v2::Artifact& artifact,
    const ProgressSink& progress);

}  // namespace qelvo::install
