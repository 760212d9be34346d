// The colour of the window's first frame: the page's background in the theme the page showed last.
// The page keeps its theme in the web view's local storage, which the shell cannot read before the
// page loads; so the shell watches the page's root attribute data-theme and remembers the last
// theme in the file "window-theme" of the launcher's data folder ("light" or "dark", nothing else).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::shell {

struct ShellWindow;

enum class PageTheme { Dark, Light };

inline constexpr std::string_view kThemeFileName = "window-theme";

// The page's data-theme value: exactly "light" or "dark"; anything else is none.
std::optional<PageTheme> parse_page_theme(std::string_view word);
std::string_view page_theme_word(PageTheme theme);

// The page's --bg of the theme: "#09090b" (dark) or "#fafaf7" (light).
const char* page_background(PageTheme theme);

// The remembered theme. A missing, unreadable, oversized or unknown file gives Dark.
PageTheme read_page_theme(const std::filesystem::path& data_dir);

// Remembers `theme` through the atomic replace of the safe-file layer.
Status<files::ContentFileError> store_page_theme(const std::filesystem::path& data_dir,
                                                 PageTheme theme);

// Injects, into the app origin's top frame, a script of an isolated world (out of the page's reach
// and its content security policy) that reports data-theme once the document is parsed and on every
// change to a message handler of its own; a reported "light" or "dark" that differs from the last
// one stored (at first `remembered`) is stored in `data_dir`, anything else is ignored. A failed
// store is one line on standard error. Must be called before the page loads; the shell must outlive
// its content manager's signals.
void watch_page_theme(ShellWindow& shell, const std::filesystem::path& data_dir,
                      PageTheme remembered);

}  // namespace qelvo::shell
