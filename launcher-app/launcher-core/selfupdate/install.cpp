#include "launcher-core/selfupdate/install.hpp"

#include <sys/stat.h>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/archive_download.hpp"
#include "launcher-core/selfupdate/updater_copy.hpp"
#include "launcher-core/selfupdate/work_files.hpp"
#include "launcher-updater/lib/process.hpp"

namespace qelvo::selfupdate {
namespace {

using Kind = LauncherInstallError::Kind;

// The installed updater: an existing file, links followed; a folder does not count.
bool updater_present(const std::optional<std::string>& path) {
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status<LauncherInstallError> download_and_hand_off(LauncherUpdateSink& sink,
                                                   const LauncherUpdateContext& context,
                                                   const LauncherUpdateRelease& release) {
  if (!updater_present(context.updater_executable)) {
    return err(LauncherInstallError::of(Kind::UpdaterMissing));
  }
  const std::string work_dir = update_work_dir(context.data_dir);
  if (auto made = files::ensure_directory_chain(work_dir); !made) {
    return err(LauncherInstallError::system(os_error_of(made.error())));
  }
  auto downloaded =
      download_launcher_archive(*context.api, release, work_dir, [&](std::uint64_t count) {
        sink.emit_progress(DownloadProgress{count, release.size});
        const LauncherUpdateState progress =
            LauncherUpdateState::downloading(context.current_version, release, count);
        sink.update_record([&](LauncherUpdateRecord& record) { record.state = progress; });
      });
  if (!downloaded) return downloaded;

  auto copy = copy_updater_program(*context.updater_executable, work_dir,
                                   per_run_updater_name(release.sequence, context.process_id));
  if (!copy) {
    if (copy.error().failure == UpdaterCopyFailure::Changed) {
      return err(LauncherInstallError::of(Kind::UpdaterCopyChanged));
    }
    return err(LauncherInstallError::system(copy.error().error));
  }
  const std::string archive_path = files::join_path(work_dir, archive_file_name(release));
  auto started = updater::start_detached(
      *copy, update_mode_arguments(archive_path, release, context), context.install_dir);
  if (!started) return err(LauncherInstallError::system(started.error().text));
  return ok_unit;
}

// Anything thrown on the way (an allocation failure while a piece is reported, say) ends the
// install as a step that could not complete: it settles in the failed state, never leaving the
// download showing.
Status<LauncherInstallError> hand_off_settled(LauncherUpdateSink& sink,
                                              const LauncherUpdateContext& context,
                                              const LauncherUpdateRelease& release) {
  try {
    return download_and_hand_off(sink, context, release);
  } catch (const std::exception&) {
    return err(LauncherInstallError::of(Kind::BackgroundTask));
  }
}

}  // namespace

std::vector<std::string> update_mode_arguments(const std::string& archive_path,
                                               const LauncherUpdateRelease& release,
                                               const LauncherUpdateContext& context) {
  return {"--archive",     archive_path,
          "--sha256",      release.sha256,
          "--install-dir", context.install_dir,
          "--launcher",    context.launcher_executable,
          "--error-file",  updater_error_file(context.data_dir),
          "--parent-pid",  std::to_string(context.process_id)};
}

Result<LauncherUpdateState, LauncherInstallError> install_pending_launcher_update(
    LauncherUpdateSink& sink, const LauncherUpdateContext& context) {
  std::optional<LauncherUpdateRelease> pending;
  sink.update_record([&](LauncherUpdateRecord& record) { pending = record.pending; });
  if (!pending) return err(LauncherInstallError::of(Kind::NotReady));

  store_and_emit(sink, LauncherUpdateState::downloading(context.current_version, *pending, 0));
  auto handed_off = hand_off_settled(sink, context, *pending);
  if (!handed_off) {
    store_and_emit(sink, LauncherUpdateState::install_failed(context.current_version,
                                                             handed_off.error().text()));
    return err(std::move(handed_off).error());
  }
  const LauncherUpdateState restarting =
      LauncherUpdateState::restarting(context.current_version, *pending);
  store_and_emit(sink, restarting);
  return restarting;
}

}  // namespace qelvo::selfupdate
