#include "launcher-core/content_v2/text_rules.hpp"

namespace qelvo::content_v2 {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

}  // namespace

ContentStatus check_identifier(std::string_view text, std::size_t max) {
  const auto invalid = [] { return err(content_error(ContentV2ErrorKind::IdentifierInvalid)); };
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
  if (text.size() != kShape.size()) return invalid();
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return invalid();
  }
  using namespace std::chrono;
  const year_month_day date{year{digits(text, 0, 4)},
                            month{static_cast<unsigned>(digits(text, 5, 2))},
                            day{static_cast<unsigned>(digits(text, 8, 2))}};
  const int hh = digits(text, 11, 2), mm = digits(text, 14, 2), ss = digits(text, 17, 2);
  // RFC 3339 allows a leap second (60), which only ends a day; it reads as the next day's first
  // second.
  if (!date.ok() || hh > 23 || mm > 59 || ss > 60) return invalid();
  if (ss == 60 && (hh != 23 || mm != 59)) return invalid();
  return UtcInstant{sys_days{date}.time_since_epoch() + hours{hh} + minutes{mm} + seconds{ss}};
}

}  // namespace qelvo::content_v2
