// The checks that prove a verified client has not changed since it was verified: no install
// marker, every held target unchanged, the executable path still naming the verified executable.
// They only read.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/target_checks.hpp"
#include "launcher-core/install/verified_client.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// Why check_client_unchanged refused; the assessment reports it as its own error.
struct ClientChangedError {
  enum class Kind {
    UnfinishedInstall,  // `unfinished` (a marker is there, or looking for it failed)
    ClientUpdate,       // `client_update`: a target missing from the record or changed
  };
  Kind kind = Kind::ClientUpdate;
  std::optional<UnfinishedInstall> unfinished;
  std::optional<ClientUpdateError> client_update;
};

// No marker; each target of the record in TargetId order present (PreparedTargetMissing) and
// unchanged, where a marker that appeared meanwhile is reported instead of the file's change; no
// marker once more after the four files.
Status<ClientChangedError> check_client_unchanged(const VerifiedClient& record,
                                                  TargetChecks& checks);

// Why the executable path no longer passes; Play reports it as its launch error.
struct ExecutableChangedError {
  enum class Kind {
    FileAccess,      // opening the path failed: `file_error`
    Io,              // reading the metadata failed: `io`
    NotVerifiedFile, // "the executable path no longer names the verified file"
  };
  Kind kind = Kind::NotVerifiedFile;
  std::optional<files::ContentFileError> file_error;
  platform::OsError io;
  std::string text() const;
};

// The executable's path opened again as a regular file without following links: size and last-write
// time as recorded for both the held and the new descriptor, and the new one the same file object
// as the held one.
Status<ExecutableChangedError> ensure_path_names_verified_file(const VerifiedExecutable& executable);

// A copy of the record's client folder and release binding when the executable and the client are
// unchanged; none otherwise (the failure's text is dropped).
struct ReconfirmedClient {
  std::string client_root;
  ReleaseBinding binding;
};
std::optional<ReconfirmedClient> reconfirm_verified_client(const VerifiedClient& record,
                                                           TargetChecks& checks);

}  // namespace qelvo::install
