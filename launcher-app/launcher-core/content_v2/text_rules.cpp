/*
 * Checks the text fields of content records and reports every refusal of a function as that
 * function's single error kind. Identifiers are tested byte by byte. Timestamps go through a
 * strict shape test first and only then to the general RFC 3339 parser, which would otherwise
 * admit forms such as fractions and offsets.
 */
#include "launcher-core/content_v2/text_rules.hpp"

#include "platform/base/rfc3339.hpp"

namespace qelvo::content_v2 {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ContentStatus check_identifier(std::string_view text, std::size_t max) {
  const auto invalid = [] { return err(content_error(ContentV2ErrorKind::IdentifierInvalid)); };
  // The empty case has to be refused before front() is called below.
  if (text.empty() || text.size() > max) return invalid();
  if (!is_lower_alnum(text.front())) return invalid();
  for (char c : text) {
    if (!is_lower_alnum(c) && c != '.' && c != '-') return invalid();
  }
  return ok_unit;
}

ContentResult<UtcInstant> parse_utc_timestamp(std::string_view text) {
  const auto invalid = [] { return err(content_error(ContentV2ErrorKind::TimestampInvalid)); };
  // "YYYY-MM-DDTHH:MM:SSZ"
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths keep text[i] in range in the loop.
  if (text.size() != kShape.size()) return invalid();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A 'd' in the shape stands for any digit; every other character must match exactly, including
    // the capital T and Z.
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return invalid();
  }
  // Every text of this shape is an RFC 3339 time in UTC: the date and time rules are that format's.
  const auto at = parse_rfc3339(text);
  // The shape alone lets month 13 or 30 February through; the parser refuses them here.
  if (!at) return invalid();
  return *at;
}

}  // namespace qelvo::content_v2
