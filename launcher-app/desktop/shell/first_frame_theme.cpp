/*
 * Translates the page's theme to its stored word and its background colour, and keeps it in a
 * small file between runs. Reading falls back to Dark on any failure, while storing hands its
 * error to the caller.
 */
#include "desktop/shell/first_frame_theme.hpp"

#include <string>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::shell {

std::optional<PageTheme> parse_page_theme(std::string_view word) {
  if (word == "light") return PageTheme::Light;
  if (word == "dark") return PageTheme::Dark;
  return std::nullopt;
}

std::string_view page_theme_word(PageTheme theme) {
  return theme == PageTheme::Light ? "light" : "dark";
}

const char* page_background(PageTheme theme) {
  return theme == PageTheme::Light ? "#fafaf7" : "#09090b";
}

PageTheme read_page_theme(const std::filesystem::path& data_dir) {
  constexpr std::uint64_t kLimit = 16;
  auto bytes = files::read_bounded_file((data_dir / kThemeFileName).string(), kLimit);
  if (!bytes || !bytes.value()) return PageTheme::Dark;
  // The match is exact, with no trimming: "light" followed by a newline is unknown and gives Dark.
  return parse_page_theme(*bytes.value()).value_or(PageTheme::Dark);
}

Status<files::ContentFileError> store_page_theme(const std::filesystem::path& data_dir,
                                                 PageTheme theme) {
  return files::write_file_atomically((data_dir / kThemeFileName).string(), page_theme_word(theme));
}

}  // namespace qelvo::shell
