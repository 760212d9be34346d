// The closing step of every target verification: the path must still name the very file that was
// hashed through the held descriptor, unchanged.
#pragma once

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

// In order: for client-compact, no SQLite companion beside the path (CompactDatabaseInvalid); the
// path opened again safely (Storage); its size equal to the identity's, its change stamp and the
// held descriptor's equal to the recorded stamp, and both the same file object
// (PreparedTargetChanged otherwise; a stamp or identity that cannot be read: Storage). The held
// descriptor is neither moved nor closed; the re-opened one is closed on every path.
Status<install::ClientUpdateError> reopen_unchanged_file(const install::VerifiedTargetFile& file);

// "client update storage failed: {}" with the file error's text.
inline install::ClientUpdateError file_error_to_verify_error(const files::ContentFileError& e) {
  return install::ClientUpdateError::storage(e);
}

}  // namespace qelvo::assessment
