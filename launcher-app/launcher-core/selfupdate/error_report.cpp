#include "launcher-core/selfupdate/error_report.hpp"

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "platform/base/utf8.hpp"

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
  (void)files::remove_regular_file_if_present(report_path(work_dir));
}

}  // namespace qelvo::selfupdate
