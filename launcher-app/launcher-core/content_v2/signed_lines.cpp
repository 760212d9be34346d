#include "launcher-core/content_v2/signed_lines.hpp"

namespace qelvo::content_v2 {

std::optional<std::vector<std::string_view>> split_signed_lines(std::string_view text,
                                                                std::size_t count) {
  if (text.empty()) return std::nullopt;
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.back() != '\n') return std::nullopt;
  if (text.size() > 1 && text[text.size() - 2] == '\n') return std::nullopt;
  std::string_view body = text.substr(0, text.size() - 1);
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t at = body.find('\n');
    if (at == std::string_view::npos) {
      lines.push_back(body);
      break;
    }
    lines.push_back(body.substr(0, at));
    body.remove_prefix(at + 1);
  }
  if (lines.size() != count) return std::nullopt;
  return lines;
}

}  // namespace qelvo::content_v2
