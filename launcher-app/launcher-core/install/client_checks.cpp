#include "launcher-core/install/client_checks.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::install {
namespace {

ClientChangedError unfinished(UnfinishedInstall u) {
  return ClientChangedError{ClientChangedError::Kind::UnfinishedInstall, std::move(u), {}};
}

ClientChangedError changed(ClientUpdateError e) {
  return ClientChangedError{ClientChangedError::Kind::ClientUpdate, {}, std::move(e)};
}

}  // namespace

Status<ClientChangedError> check_client_unchanged(const VerifiedClient& record,
                                                  TargetChecks& checks) {
  if (auto none = ensure_no_install_marker(record.client_root); !none) {
    return err(unfinished(std::move(none.error())));
  }
  for (TargetId t : kTargetIds) {
    auto held = record.targets.find(t);
    if (held == record.targets.end()) {
      return err(changed(ClientUpdateError::prepared_target_missing(t)));
    }
    if (auto same = checks.reopen_unchanged_file(held->second); !same) {
      if (auto none = ensure_no_install_marker(record.client_root); !none) {
        return err(unfinished(std::move(none.error())));
      }
      return err(changed(std::move(same.error())));
    }
  }
  if (auto none = ensure_no_install_marker(record.client_root); !none) {
    return err(unfinished(std::move(none.error())));
  }
  return ok_unit;
}

std::string ExecutableChangedError::text() const {
  switch (kind) {
    case Kind::FileAccess:
      return file_error->text();
    case Kind::Io:
      return io.text();
    case Kind::NotVerifiedFile:
      break;
  }
  return "the executable path no longer names the verified file";
}

Status<ExecutableChangedError> ensure_path_names_verified_file(
    const VerifiedExecutable& executable) {
  using Kind = ExecutableChangedError::Kind;
  auto opened = files::open_regular_file(executable.path);
  if (!opened) return err(ExecutableChangedError{Kind::FileAccess, opened.error(), {}});
  auto fresh = platform::status_of(opened->fd.get());
  if (!fresh) return err(ExecutableChangedError{Kind::Io, std::nullopt, fresh.error()});
  auto held = platform::status_of(executable.file.get());
  if (!held) return err(ExecutableChangedError{Kind::Io, std::nullopt, held.error()});
  const auto matches_record = [&](const platform::FileStatus& st) {
    return st.size == executable.size && st.modified_seconds == executable.modified_seconds &&
           st.modified_nanoseconds == executable.modified_nanoseconds;
  };
  if (!matches_record(*fresh) || !matches_record(*held) || !(fresh->id == held->id) ||
      held->id.device != executable.id.volume || held->id.inode != executable.id.file) {
    return err(ExecutableChangedError{Kind::NotVerifiedFile, std::nullopt, {}});
  }
  return ok_unit;
}

std::optional<ReconfirmedClient> reconfirm_verified_client(const VerifiedClient& record,
                                                           TargetChecks& checks) {
  if (record.executable) {
    if (!ensure_path_names_verified_file(*record.executable)) return std::nullopt;
  }
  if (!check_client_unchanged(record, checks)) return std::nullopt;
  return ReconfirmedClient{record.client_root, record.binding};
}

}  // namespace qelvo::install
