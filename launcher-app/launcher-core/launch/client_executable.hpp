// The check of a selected client folder against the one supported client revision: the folder is a
// plain folder (not a link) with plain bin32, game and game/db folders inside it, and its
// bin32/velmoran.exe has the size and SHA-256 that the compiled baseline catalog names for the
// target "velmoran-executable". The executable is hashed through the descriptor that the result
// then keeps, so the file that was verified is the file that stays held; it is never read by path
// a second time.
//
// Nothing is logged and no state is changed here; every failure is a LaunchError:
//  - folder or sub-folder missing / unreadable, any other I/O failure: FileAccess;
//  - folder, bin32, game or game/db not a plain folder, redirected (a link, or a canonical form
//    that differs from the path or leaves the folder); the executable a folder or a link:
//    NotSupportedClient;
//  - the executable cannot be opened safely, changed while it was hashed, or its path no longer
//    names the held file: ExecutableChanged;
//  - size or SHA-256 differ from the catalog: ExecutableNotPinned with the computed digest (the
//    whole file is hashed before the size is compared);
//  - the catalog cannot be read or names no single executable target: InvalidConfiguration.
// Synchronous; run it on a blocking worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "launcher-core/settings/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::launch {

inline constexpr char kClientExecutableRelativePath[] = "bin32/velmoran.exe";
inline constexpr std::size_t kExecutableReadChunk = 131072;

// What the file system reported for the executable when it was verified.
struct ExecutableIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint64_t device = 0;  // st_dev
  std::uint64_t inode = 0;   // st_ino
  bool operator==(const ExecutableIdentity&) const = default;
};

// How the executable's bytes are run: an ELF image the system runs itself (the process's image is
// the file); a Windows program (its first bytes "MZ"), which the launcher starts through the
// desktop's Windows loader and its own game starter (windows_start.hpp); or any other file, which
// the system hands to a loader (the interpreter a "#!" line names, or the loader registered for
// the file's format). Such a loader is then the process's image, and it opens the file by the
// path it is given.
enum class ExecutableImage { Native, Windows, Loaded };

// The verified client executable. Moved, never copied; dropping it closes the held descriptor.
struct VerifiedExecutable {
  std::string client_folder;  // the selected folder in canonical form (links resolved)
  std::string path;           // client_folder + "/bin32/velmoran.exe"
  platform::UniqueFd fd;      // read-only, close-on-exec, the object that was hashed
  ExecutableIdentity identity;
  files::FileIdentity content;  // size and SHA-256 as hashed
  ExecutableImage image = ExecutableImage::Native;  // of the hashed bytes
  files::FileChangeStamp stamp;  // the held file's, read right before it was hashed
};

// The full check of `client_folder` against the catalog's executable identity.
Result<VerifiedExecutable, LaunchError> check_executable_file(const std::string& client_folder,
                                                              std::uint64_t expected_size,
                                                              std::string_view expected_sha256);

// The check with the identity of "velmoran-executable" from the compiled catalog text. Callers that
// need only the folder take `client_folder` and drop the result at once, closing the executable.
Result<VerifiedExecutable, LaunchError> verify_client_executable(const std::string& client_folder,
                                                                 std::string_view catalog_text);

// Play's check on its copy of the configuration: the configuration must validate (else
// InvalidConfiguration with the settings text), the catalog must name the executable (else
// InvalidConfiguration with the content text), a client folder must be selected (else
// ClientNotSelected); then check_executable_file.
Result<VerifiedExecutable, LaunchError> verify_play_executable(
    const settings::LauncherConfig& config, std::string_view catalog_text);

// `folder` must be a plain folder whose canonical form is `folder` itself (by components) and lies
// inside the canonical `root`.
Status<LaunchError> open_client_directory(const std::string& root, const std::string& folder);

// The executable's path must still name the held file: opened again safely, it must be the same
// file object as the held descriptor, and the size and last-write time of both must equal those
// recorded at verification. Safe-open failure: ExecutableChanged with its text; a metadata failure:
// FileAccess; any difference: ExecutableChanged "the executable path no longer names the verified
// file". The new descriptor is closed in every case.
Status<LaunchError> ensure_path_names_verified_file(const VerifiedExecutable& executable);

// The executable's path, opened safely (never through a link), must name the held file untouched
// since it was hashed: its change stamp (device, inode, size, last-write and status-change times,
// link count) equals `stamp`, so the file was neither rewritten nor renamed, linked or given
// other permissions in between. Safe-open failure: ExecutableChanged with its text; a metadata
// failure: FileAccess; any difference: ExecutableChanged "the executable path no longer names the
// verified file". The new descriptor is closed in every case.
Status<LaunchError> ensure_path_names_untouched_file(const VerifiedExecutable& executable);

}  // namespace qelvo::launch
