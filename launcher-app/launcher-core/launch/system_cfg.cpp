#include "launcher-core/launch/system_cfg.hpp"

#include <vector>

#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/handoff_values.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/real_path.hpp"

namespace qelvo::launch {
namespace {

using platform::OsError;
using Kind = SystemCfgError::Kind;

constexpr std::string_view kLocaleKey = "locale = ";
constexpr std::string_view kIntroKey = "login_first_movie = ";
constexpr std::string_view kSoundKey = "option_sound = ";
constexpr std::string_view kDriverKey = "r_driver = ";
constexpr std::string_view kIntroLine = "login_first_movie = 1";
constexpr std::string_view kSoundLine = "option_sound = 4";
constexpr std::string_view kDisplayBlock[] = {
    "r_driver = \"DX10\"", "r_windowx = 0",    "r_windowy = 0", "r_width = 1280",
    "r_height = 768",      "r_fullscreen = 0", "r_vsync = 0"};

// A larger file is not a configuration file the launcher will rewrite.
constexpr std::size_t kSystemCfgLimit = 16u << 20;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lf = text.find('\n', i);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::size_t end = lf;
    if (end > i && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(i, end - i));
    i = lf + 1;
  }
  return lines;
}

std::string_view after_leading_white_space(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const utf8::Decoded d = utf8::decode(line, at);
    if (!d.valid || !utf8::is_white_space(d.code_point)) break;
    at += d.length;
  }
  return line.substr(at);
}

SystemCfgError from_file_error(const files::ContentFileError& e) {
  if (e.kind == files::ContentFileError::Kind::Io) return SystemCfgError::io_error(e.io);
  if (e.kind == files::ContentFileError::Kind::SizeOutsideLimit) {
    return SystemCfgError::io_error(OsError::of(EFBIG));
  }
  return SystemCfgError::of(Kind::UnsafePath);
}

// The folder with its existing part resolved (links included) and its missing names appended.
Result<std::string, SystemCfgError> resolve_existing_part(const std::string& folder) {
  std::string existing = folder;
  std::vector<std::string> missing;
  for (;;) {
    auto resolved = platform::real_path(existing);
    if (resolved) {
      std::string out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = files::join_path(out, *it);
      return out;
    }
    if (!resolved.error().is_not_found()) return err(SystemCfgError::io_error(resolved.error()));
    auto up = files::split_parent(existing);
    if (!up) return err(SystemCfgError::io_error(resolved.error()));
    missing.push_back(up->name);
    existing = up->parent;
  }
}

// The current text: empty when there is no file; UnsafePath for anything but a plain file.
Result<std::string, SystemCfgError> read_current(const std::string& path) {
  auto own = platform::own_status(path);
  if (!own) {
    if (own.error().is_not_found()) return std::string();
    return err(SystemCfgError::io_error(own.error()));
  }
  if (!own->is_regular()) return err(SystemCfgError::of(Kind::UnsafePath));
  auto opened = files::open_regular_file(path);
  if (!opened) return err(from_file_error(opened.error()));
  std::string text;
  char chunk[65536];
  for (;;) {
    auto n = platform::read_some(opened->fd.get(), chunk, sizeof chunk);
    if (!n) return err(SystemCfgError::io_error(n.error()));
    if (*n == 0) break;
    text.append(chunk, *n);
    if (text.size() > kSystemCfgLimit) return err(SystemCfgError::io_error(OsError::of(EFBIG)));
  }
  if (!utf8::is_valid(text)) return err(SystemCfgError::io_error(OsError::of(EILSEQ)));
  return text;
}

// Clean-up of what writers of the earlier fixed temporary name left in `folder`: a plain file under
// that name, once it has not changed for the leftover age (its writer cannot be told). The
// replacement clears its own temporaries. Nothing here fails the write.
void clear_legacy_temporary(const std::string& folder) {
  if (auto dir = files::open_directory_checked(folder)) {
    files::clear_stale_temporary(dir->get(), kSystemCfgLegacyTemporary);
  }
}

}  // namespace

std::string merge_system_cfg(std::string_view old_text, std::string_view locale, bool skip_intro) {
  const std::string locale_line = "\tlocale = " + std::string(locale);
  std::vector<std::string_view> out;
  bool locale_written = false, intro_written = false, has_sound = false, has_driver = false;
  for (std::string_view line : split_lines(old_text)) {
    const std::string_view rest = after_leading_white_space(line);
    if (rest.starts_with(kLocaleKey)) {
      if (!locale_written) out.push_back(locale_line);
      locale_written = true;
    } else if (skip_intro && rest.starts_with(kIntroKey)) {
      if (!intro_written) out.push_back(kIntroLine);
      intro_written = true;
    } else {
      out.push_back(line);
    }
    has_sound = has_sound || rest.starts_with(kSoundKey);
    has_driver = has_driver || rest.starts_with(kDriverKey);
  }
  if (!has_sound) out.push_back(kSoundLine);
  if (!has_driver) out.insert(out.end(), std::begin(kDisplayBlock), std::end(kDisplayBlock));
  if (skip_intro && !intro_written) out.push_back(kIntroLine);
  if (!locale_written) out.push_back(locale_line);

  std::string text;
  for (std::string_view line : out) {
    text += line;
    text += '\n';
  }
  return text;
}

Status<SystemCfgError> write_system_cfg(const std::string& path, std::string_view locale,
                                        bool skip_intro) {
  if (!valid_locale(locale)) return err(SystemCfgError::of(Kind::InvalidLocale));
  auto absolute = files::absolute_lexical_path(path);
  if (!absolute) return err(from_file_error(absolute.error()));
  auto file = files::split_parent(*absolute);
  if (!file) return err(SystemCfgError::of(Kind::UnsafePath));

  // The Documents folder (above the file's own folder) as the user set it up; the file's own folder
  // is walked without following links from there on.
  std::string folder = file->parent;
  if (auto own_folder = files::split_parent(file->parent)) {
    auto documents = resolve_existing_part(own_folder->parent);
    if (!documents) return err(std::move(documents).error());
    folder = files::join_path(*documents, own_folder->name);
  }
  if (auto made = files::ensure_directory_chain(folder); !made) {
    return err(from_file_error(made.error()));
  }
  const std::string target = files::join_path(folder, file->name);

  auto current = read_current(target);
  if (!current) return err(std::move(current).error());
  const std::string merged = merge_system_cfg(*current, locale, skip_intro);

  clear_legacy_temporary(folder);
  if (auto written = files::write_file_atomically(target, merged); !written) {
    return err(from_file_error(written.error()));
  }
  return ok_unit;
}

}  // namespace qelvo::launch
