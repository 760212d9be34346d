#include "launcher-core/selfupdate/error_report.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::selfupdate {
namespace {

std::string report_path(const std::string& work_dir) {
  return files::join_path(work_dir, std::string(kErrorReportName));
}

}  // namespace

std::optional<std::string> read_updater_error_report(const std::string& work_dir) {
  auto bytes = files::read_bounded_file(report_path(work_dir), kErrorReportSizeLimit);
  if (!bytes) {
    const files::ContentFileError& e = bytes.error();
    if (e.kind == files::ContentFileError::Kind::SizeOutsideLimit && e.size > e.limit) {
      return std::string(kErrorReportTooLarge);
    }
    return std::nullopt;
  }
  if (!bytes->has_value()) return std::nullopt;
  const std::string text = utf8::to_valid(**bytes, utf8::Substitute::EachSubpart);
  std::string trimmed(utf8::trim_white_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void discard_updater_error_report(const std::string& work_dir) {
  // The name goes whatever it names but a folder: a link or other object left there would stop
  // the next start's clean-up of the working folder. The removal never follows a link.
  auto dir = files::open_directory_checked(work_dir);
  if (!dir) return;
  const std::string name(kErrorReportName);
  auto status = platform::own_status_at(dir->get(), name);
  if (!status || status->is_directory()) return;
  (void)platform::unlink_at(dir->get(), name);
}

}  // namespace qelvo::selfupdate
