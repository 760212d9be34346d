#include "desktop/runtime/commands/web_opener.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/os/program_path.hpp"
#include "platform/os/unwatched_start.hpp"

namespace qelvo::runtime {
namespace {

// The words of one entry, split at blanks.
std::vector<std::string> words_of(std::string_view entry) {
  std::vector<std::string> words;
  std::string word;
  for (char c : entry) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// printf's "%s" (the first one: the address; a later one: nothing) and "%%" in one word.
std::string formatted(std::string_view word, std::string_view address, bool& address_used) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size() && (word[i + 1] == 's' || word[i + 1] == '%')) {
      if (word[i + 1] == '%') {
        out.push_back('%');
      } else if (!address_used) {
        out.append(address);
        address_used = true;
      }
      ++i;
    } else {
      out.push_back(word[i]);
    }
  }
  return out;
}

// How long a started command may take to say it could not open the address (xdg-open ends with a
// non-zero status when it finds nothing to open it with); one still running then has it open.
constexpr std::chrono::seconds kHandOverTime{3};

// Starts one command directly: a program word without a slash is looked up on PATH, as a shell
// does; one with a slash is run as written. A command that ends at once with a non-zero status
// has failed.
Status<platform::OsError> start_command(const std::vector<std::string>& words) {
  platform::SpawnOptions options;
  if (words.front().find('/') != std::string::npos) {
    options.program = words.front();
  } else if (auto found = platform::find_program_on_path(words.front())) {
    options.program = std::move(*found);
  } else {
    return err(platform::OsError::of(ENOENT));
  }
  options.argv0 = words.front();
  options.args.assign(words.begin() + 1, words.end());
  return platform::start_unwatched(options, kHandOverTime);
}

// What xdg-open does with a web address when the desktop's table has no application for it: each
// command of BROWSER, then (here, in place of its list of well-known browsers) xdg-open itself.
// The failure's text says what was missing.
Status<std::string> open_as_xdg_open_would(const std::string& address) {
  const char* browser = std::getenv("BROWSER");
  const std::string browser_value = browser != nullptr ? browser : "";
  const auto commands = browser_commands(browser_value, address);
  for (const auto& words : commands) {
    if (start_command(words)) return ok_unit;
  }
  const std::string missing = browser_value.empty() ? "BROWSER is not set"
                              : commands.empty()    ? "BROWSER names no command"
                                                    : "no command in BROWSER could open it";
  const auto xdg_open = platform::find_program_on_path("xdg-open");
  if (!xdg_open) return err(missing + ", and xdg-open is not on PATH");
  auto started = start_command({*xdg_open, address});
  if (started) return ok_unit;
  return err(missing + ", and xdg-open failed: " + started.error().text());
}

// The application the desktop opens addresses of this scheme ("https") with, if any.
bool scheme_has_handler(const std::string& scheme) {
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler == nullptr) return false;
  g_object_unref(handler);
  return true;
}

std::optional<std::string> scheme_of(const std::string& address) {
  char* parsed = g_uri_parse_scheme(address.c_str());
  if (parsed == nullptr) return std::nullopt;
  std::string scheme = parsed;
  g_free(parsed);
  return scheme;
}

}  // namespace

std::vector<std::vector<std::string>> browser_commands(std::string_view browser,
                                                       std::string_view address) {
  std::vector<std::vector<std::string>> commands;
  // At most as many entries as the value has characters, and one more.
  for (std::size_t guard = 0; guard <= browser.size(); ++guard) {
    const std::size_t colon = browser.find(':');
    const std::string_view entry = browser.substr(0, colon);
    std::vector<std::string> words = words_of(entry);
    if (!words.empty()) {
      if (entry.find("%s") != std::string_view::npos) {
        bool address_used = false;
        std::vector<std::string> filled;
        for (const std::string& word : words) {
          std::string text = formatted(word, address, address_used);
          if (!text.empty()) filled.push_back(std::move(text));
        }
        words = std::move(filled);
      } else {
        words.emplace_back(address);
      }
      if (!words.empty()) commands.push_back(std::move(words));
    }
    if (colon == std::string_view::npos) break;
    browser.remove_prefix(colon + 1);
  }
  return commands;
}

Status<std::string> open_web_address(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return ok_unit;
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  // A handler that is set but failed has said what went wrong; the opener alone says only
  // "Operation not supported" when no application is set for the scheme.
  const std::optional<std::string> scheme = scheme_of(address);
  if (!scheme || scheme_has_handler(*scheme)) return err(std::move(text));
  text = "no application is set to open " + *scheme + " addresses (" + text + ")";
  if (!ascii::iequal(*scheme, "https") && !ascii::iequal(*scheme, "http")) {
    return err(std::move(text));
  }
  auto handed = open_as_xdg_open_would(address);
  if (handed) return ok_unit;
  return err(text + ", " + handed.error());
}

}  // namespace qelvo::runtime
