#include "desktop/runtime/startup_update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/process.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::runtime {
namespace {

using updater::UpdaterError;

constexpr std::size_t kMaxReportBytes = 16384;

std::optional<std::string> notice_text(std::optional<updater::RecoveryNotice> notice) {
  if (!notice) return std::nullopt;
  if (*notice == updater::RecoveryNotice::CompletedNew) {
    return std::string(
        "An interrupted launcher update was recovered. The complete new version is ready.");
  }
  return std::string(
      "An interrupted launcher update was recovered. The complete previous version is ready.");
}

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  return utf8::to_valid(in, utf8::Substitute::EachSubpart);
}

bool all_digits_or_dash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_updater_copy(std::string_view name) {
  constexpr std::string_view kPrefix = "qelvo-launcher-updater-";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.ends_with(".exe")) rest.remove_suffix(4);
  if (rest.starts_with("recovery-")) rest.remove_prefix(9);
  return all_digits_or_dash(rest);
}

bool is_downloaded_archive(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '-') return false;
  std::string_view rest = name.substr(digits + 1);
  if (rest.ends_with(".part")) rest.remove_suffix(5);
  return rest == "qelvo-launcher-windows-i686.zip" || rest == "qelvo-launcher-linux-x86_64.tar.gz";
}

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

}  // namespace

Result<StartupRecovery, UpdaterError> recover_interrupted_launcher_update(
    const std::string& install_dir, const std::string& update_workdir,
    const updater::RetryPolicy& retry) {
  auto canonical = updater::canonical_path(install_dir);
  if (!canonical) return err(UpdaterError::install_directory(canonical.error()));
  auto is_dir = updater::require_directory(*canonical);
  if (!is_dir) return err(UpdaterError::install_directory(is_dir.error()));
  if (!*is_dir) return err(UpdaterError::install_directory(updater::io_not_found()));

  auto lock = updater::lock_install_dir(*canonical, retry);
  if (!lock) return err(std::move(lock).error());
  StartupRecovery out{std::move(*lock), std::nullopt, false};

  auto state_dir = updater::require_directory(updater::state_dir_path(*canonical));
  if (!state_dir) return err(UpdaterError::state_access(state_dir.error()));
  if (!*state_dir) return out;

  auto journal = updater::load_journal(*canonical, updater::kUpdateLayout);
  if (!journal) return err(std::move(journal).error());
  if (!*journal) {
    if (auto cleaned = updater::clean_stale_update_state(*canonical); !cleaned) {
      return err(std::move(cleaned).error());
    }
    out.notice = "An interrupted launcher update was cleaned up. The installed version is ready.";
    return out;
  }
  const updater::Journal& j = **journal;
  const updater::Side side =
      updater::phase_uses_new_side(j.phase) ? updater::Side::New : updater::Side::Old;
  if (auto verified = updater::verify_managed_files(*canonical, j.files, side); verified) {
    if (auto cleaned = updater::clean_stale_update_state(*canonical); !cleaned) {
      return err(std::move(cleaned).error());
    }
    std::optional<updater::RecoveryNotice> notice = j.notice;
    if (!notice) {
      switch (j.phase) {
        case updater::UpdatePhase::Restarted:
          break;
        case updater::UpdatePhase::Replacing:
        case updater::UpdatePhase::RestartPending:
          notice = updater::RecoveryNotice::CompletedNew;
          break;
        case updater::UpdatePhase::Preparing:
        case updater::UpdatePhase::RollingBack:
        case updater::UpdatePhase::RolledBack:
          notice = updater::RecoveryNotice::RestoredOld;
          break;
      }
    }
    out.notice = notice_text(notice);
    return out;
  }
  if (j.phase == updater::UpdatePhase::Preparing) {
    return err(UpdaterError::file_changed(*canonical));
  }
  // The install holds neither side completely: a recovery copy of the updater finishes the
  // replacement from stage, or undoes it from backup, once this process has ended.
  updater::Journal journal_now = j;
  std::string source_dir;
  if (updater::phase_uses_new_side(j.phase) &&
      updater::verify_managed_files(updater::stage_dir_path(*canonical), j.files,
                                    updater::Side::New)) {
    source_dir = updater::stage_dir_path(*canonical);
    journal_now.phase = updater::UpdatePhase::Replacing;
    journal_now.notice = updater::RecoveryNotice::CompletedNew;
  } else {
    const std::string backup = updater::backup_dir_path(*canonical);
    if (auto intact = updater::verify_managed_files(backup, j.files, updater::Side::Old); !intact) {
      return err(std::move(intact).error());
    }
    source_dir = backup;
    journal_now.phase = updater::UpdatePhase::RollingBack;
    journal_now.notice = updater::RecoveryNotice::RestoredOld;
  }
  if (auto written = updater::write_journal(*canonical, journal_now); !written) {
    return err(std::move(written).error());
  }
  auto workdir = updater::require_directory(update_workdir);
  if (!workdir) return err(UpdaterError::state_access(workdir.error()));
  if (!*workdir) {
    if (auto made = updater::create_directories(update_workdir); !made) {
      return err(UpdaterError::state_access(made.error()));
    }
  }
  const std::string pid = std::to_string(::getpid());
  const std::string copy =
      updater::join_path(update_workdir, "qelvo-launcher-updater-recovery-" + pid + ".exe");
  if (auto copied =
          updater::durable_copy(updater::join_path(source_dir, "qelvo-launcher-updater.exe"), copy);
      !copied) {
    return err(UpdaterError::state_access(copied.error()));
  }
  const std::vector<std::string> args = {"--recover",
                                         "--install-dir",
                                         *canonical,
                                         "--launcher",
                                         updater::join_path(*canonical, "qelvo-launcher.exe"),
                                         "--error-file",
                                         updater::join_path(update_workdir, "last-error.txt"),
                                         "--parent-pid",
                                         pid};
  if (auto started = updater::start_detached(copy, args, *canonical); !started) {
    return err(UpdaterError::restart(started.error()));
  }
  out.recovery_updater_started = true;
  return out;
}

std::optional<std::string> read_updater_error_report(const std::string& report_path) {
  platform::UniqueFd fd(
      ::open(report_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = platform::read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return std::nullopt;  // a folder of that name, or a read failure
    if (*n == 0) break;
    bytes.append(buffer, *n);
    if (bytes.size() > kMaxReportBytes) {
      return std::string("The launcher updater reported an error that is too large.");
    }
  }
  if (bytes.empty()) return std::nullopt;
  const std::string lossy = utf8_lossy(bytes);
  std::string text(utf8::trim_white_space(lossy));
  if (text.empty()) return std::nullopt;
  return text;
}

Status<UpdaterError> clean_launcher_update_directory(const std::string& update_workdir,
                                                     const updater::RetryPolicy& retry) {
  auto is_dir = updater::require_directory(update_workdir);
  if (!is_dir) return err(UpdaterError::state_access(is_dir.error()));
  if (!*is_dir) return ok_unit;
  // The folder is walked without following links, and each file is checked and removed through
  // the same folder descriptor.
  auto dir = platform::open_directory_chain(update_workdir);
  if (!dir) {
    const platform::OsError cause = dir.error().kind == platform::WalkError::Kind::Unsafe
                                        ? platform::OsError::of(ELOOP)
                                        : dir.error().error;
    return err(UpdaterError::state_access(updater::io_error(cause)));
  }
  auto entries = platform::list_directory(dir->get());
  if (!entries) return err(UpdaterError::state_access(updater::io_error(entries.error())));
  for (const platform::DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!valid_utf8(name)) continue;
    if (!is_updater_copy(name) && !is_downloaded_archive(name) && name != "last-error.txt") {
      continue;
    }
    auto removed = updater::with_sharing_retry(
        [&]() -> Status<updater::IoError> {
          auto status = platform::own_status_at(dir->get(), name);
          if (!status) {
            if (status.error().code == ENOENT) return ok_unit;
            return err(updater::io_error(status.error()));
          }
          if (status->kind != platform::FileKind::Regular) {
            return err(updater::io_message("expected a regular update file"));
          }
          auto unlinked = platform::unlink_at(dir->get(), name);
          if (!unlinked && unlinked.error().code != ENOENT) {
            return err(updater::io_error(unlinked.error()));
          }
          return ok_unit;
        },
        retry);
    if (!removed) return err(UpdaterError::state_access(removed.error()));
  }
  return ok_unit;
}

}  // namespace qelvo::runtime
