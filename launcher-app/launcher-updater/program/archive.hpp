// The update archive: its SHA-256 check and the extraction of the two managed files into "stage".
// Both work on one open descriptor, so the file whose digest was checked is the file extracted.
#pragma once

#include <string>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::updater {

// Opens the archive for reading; a failure is the archive-read error.
Result<UniqueFd, UpdaterError> open_update_archive(const std::string& path);

// Hashes the whole file from its start; a different digest is the digest-mismatch error.
Status<UpdaterError> verify_archive_digest(int archive_fd, const sha256::Digest& expected);

// Extracts exactly the layout's managed files, found under "<platform>/", into `stage_dir` (which
// must exist and be empty); every other entry is refused.
Status<UpdaterError> extract_update_archive(int archive_fd, const std::string& stage_dir,
                                            const UpdateLayout& layout);

}  // namespace qelvo::updater
