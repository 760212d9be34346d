#include "launcher-core/selfupdate/updater_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/updater_copy_test_hooks.hpp"
#include "launcher-core/selfupdate/work_files.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::selfupdate {
namespace {

constexpr std::size_t kCopyChunk = 131072;

Err<UpdaterCopyError> system_failure(platform::OsError error) {
  return err(UpdaterCopyError{UpdaterCopyFailure::System, std::move(error)});
}

Err<UpdaterCopyError> changed() { return err(UpdaterCopyError{UpdaterCopyFailure::Changed, {}}); }

}  // namespace

std::string per_run_updater_name(std::uint64_t sequence, std::uint32_t pid) {
  return "qelvo-launcher-updater-" + std::to_string(sequence) + "-" + std::to_string(pid) + ".exe";
}

std::string recovery_updater_name(std::uint32_t pid) {
  return "qelvo-launcher-updater-recovery-" + std::to_string(pid) + ".exe";
}

std::string UpdaterCopyError::text() const {
  if (failure == UpdaterCopyFailure::Changed) {
    return "the copied launcher updater does not match its source";
  }
  return error.text();
}

Result<std::string, UpdaterCopyError> copy_updater_program(
    const std::string& source, const std::string& work_dir, const std::string& name,
    const std::optional<updater::Fingerprint>& expected) {
  // The installed updater may be reached through links; what is opened must be a regular file.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return system_failure(platform::OsError::last());
  auto source_status = platform::status_of(in.get());
  if (!source_status) return system_failure(source_status.error());
  if (!source_status->is_regular()) {
    return system_failure(platform::OsError::custom("the launcher updater is not a regular file"));
  }

  auto out = create_work_file(work_dir, name, 0700);
  if (!out) return system_failure(out.error());
  sha256::Hasher source_hash;
  std::uint64_t copied = 0;
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    auto got = platform::read_some(in.get(), buffer.data(), buffer.size());
    if (!got) return system_failure(got.error());
    if (*got == 0) break;
    if (auto written = platform::write_all(out->get(), buffer.data(), *got); !written) {
      return system_failure(written.error());
    }
    source_hash.update(buffer.data(), *got);
    copied += *got;
  }
  // The permission bits travel with the program, so the copy stays executable.
  if (::fchmod(out->get(), source_status->mode & 0777) != 0) {
    return system_failure(platform::OsError::last());
  }
  if (auto synced = platform::sync_file(out->get()); !synced) return system_failure(synced.error());
  // Closed before anyone runs it: a program still open for writing cannot be started.
  out->reset();

  auto source_digest = source_hash.finish();
  if (!source_digest) return system_failure(source_digest.error());
  const updater::Fingerprint taken{copied, sha256::to_hex(*source_digest)};
  if (expected && !(taken == *expected)) return changed();

  const std::string path = files::join_path(work_dir, name);
  updater_copy_test_hooks::after_copy_closed(path);
  auto reopened = files::open_regular_file(path);
  if (!reopened) return system_failure(os_error_of(reopened.error()));
  auto hashed = sha256::hash_descriptor(reopened->fd.get());
  if (!hashed) return system_failure(hashed.error());
  if (!(updater::Fingerprint{hashed->bytes, sha256::to_hex(hashed->digest)} == taken)) {
    return changed();
  }
  auto st = platform::status_of(reopened->fd.get());
  if (!st) return system_failure(st.error());
  if ((st->mode & 0111) != (source_status->mode & 0111)) return changed();
  return path;
}

}  // namespace qelvo::selfupdate
