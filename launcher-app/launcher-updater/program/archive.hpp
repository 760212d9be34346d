// The update archive: its SHA-256 check and the extraction of the two managed files into "stage".
// The check copies the archive, while hashing it, into an unnamed temporary file of the folder the
// archive lies in, and the extraction reads that copy through its one descriptor: what is installed
// is what was hashed, whatever happens to the downloaded file afterwards, and neither the archive
// nor the copy is ever held in memory whole.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "platform/base/result.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::updater {

// No launcher update archive is larger; a larger file is refused before it is read.
inline constexpr std::uint64_t kArchiveSizeLimit = 256u << 20;

// Opens the archive for reading: the path's own entry is never followed when it is a link, and the
// open never blocks; only a regular file of at most kArchiveSizeLimit bytes is taken. A failure is
// the archive-read error.
Result<UniqueFd, UpdaterError> open_update_archive(const std::string& path);

// Reads the archive from its start, 64 KiB at a time, into a private copy while hashing it (at most
// kArchiveSizeLimit bytes; a file that grows beyond is refused). The copy is an unnamed file made
// in `work_dir_fd` (O_TMPFILE, never linkable into a folder): no other process can open it, and it
// vanishes with its descriptor. On a file system without unnamed files it is made exclusively
// under a random name (mode 0600) that is removed at once, which leaves it the same. A different digest is the digest-mismatch error; on success that
// descriptor is answered, positioned at its start. Every failure is the archive-read error.
Result<UniqueFd, UpdaterError> copy_verified_archive(int archive_fd, int work_dir_fd,
                                                     const sha256::Digest& expected);

// Extracts exactly the layout's managed files, found under "<platform>/", into `stage_dir` (which
// must exist and be empty); every other entry is refused. `archive_fd` is read with pread only.
Status<UpdaterError> extract_update_archive(int archive_fd, const std::string& stage_dir,
                                            const UpdateLayout& layout);

}  // namespace qelvo::updater
