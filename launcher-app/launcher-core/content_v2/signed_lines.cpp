#include "launcher-core/content_v2/signed_lines.hpp"

namespace qelvo::content_v2 {

std::vector<std::string_view> split_at_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    if (at == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::optional<std::vector<std::string_view>> split_signed_lines(std::string_view text,
                                                                std::size_t count) {
  if (text.empty()) return std::nullopt;
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.back() != '\n') return std::nullopt;
  if (text.size() > 1 && text[text.size() - 2] == '\n') return std::nullopt;
  auto lines = split_at_lf(text);
  if (lines.size() != count) return std::nullopt;
  return lines;
}

std::optional<std::vector<std::string_view>> split_minisign_lines(std::string_view text,
                                                                  std::size_t count) {
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  auto lines = split_signed_lines(text, count);
  if (!lines || count < 2) return std::nullopt;
  if (!(*lines)[0].starts_with("untrusted comment: ") || (*lines)[1].empty()) return std::nullopt;
  return lines;
}

}  // namespace qelvo::content_v2
