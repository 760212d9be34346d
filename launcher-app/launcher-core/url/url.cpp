/*
 * Turns text into a Url record and resolves references against such a record, leaving the
 * splitting to libcurl and applying its own rules before and after. parse() cleans the input, cuts
 * off the scheme, checks the authority, encodes the text and hands it to libcurl; from_curl() then
 * reads the parts back and normalises the host. URLs without an authority bypass libcurl. join()
 * handles some references on the record itself and otherwise lets libcurl merge them, sending the
 * result through parse() again. The serialized field is stored, not computed on demand, so
 * serialize() has to run after any part changes.
 */
#include "launcher-core/url/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/base/ascii.hpp"

namespace qelvo::url {
namespace {

// Ties the handle to its scope, so that the early error returns in parse() and join() release it
// too.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Owns one string handed out by curl_url_get(), which must be released with curl_free(). The
// pointer starts as null, so destruction is harmless when no string was stored.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

constexpr unsigned kCurlFlags = CURLU_NON_SUPPORT_SCHEME;

Err<UrlError> fail(UrlErrorKind kind) { return err(UrlError{kind}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

// The answer steers parse(): special schemes treat a backslash as a slash and, "file" apart,
// accept any number of slashes before the host and require a host. The comparison is exact, so the
// scheme has to be lower-cased first.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// from_curl() leaves out a port equal to this value. Schemes without a default give none, which
// compares unequal to every number, so their explicit port is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and blanks go; tabs and line breaks inside are dropped.
std::string clean_input(std::string_view text) {
  // The casts below matter where char is signed: a UTF-8 byte such as 0xC3 would be negative,
  // count as <= 0x20 and be trimmed.
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

// The length of "scheme" when `text` starts with "scheme:", else 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

// Percent-encodes what the standard encodes in paths, queries and fragments, so that libcurl takes
// the text: controls, blank, '"', '<', '>', '`', '{', '}' and every byte from 0x7F on.
std::string encode_rest(std::string_view text, bool backslash_is_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Turns false at the first '?' or '#' and stays so: with backslash_is_slash set, "/a\b?c\d"
  // becomes "/a/b?c\d". A '%' is copied as it is, so existing escapes survive and encoding a text
  // twice changes nothing more.
  bool in_path = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '?' || ch == '#') in_path = false;
    if (ch == '\\' && backslash_is_slash && in_path) {
      out.push_back('/');
    } else if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '`' ||
               ch == '{' || ch == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The user name or password as the standard writes it: what the userinfo set names is
// percent-encoded (a '@' inside included), so that only the last '@' ends the user information.
std::string encode_userinfo_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // '%' is not in the set, so a name already written as "a%20b" stays as it is instead of becoming
  // "a%2520b".
  static constexpr std::string_view kEncoded = "\"#<>?`{}/:;=@[\\]^|";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || kEncoded.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The authority with its user information (everything before the last '@') encoded; the first
// ':' of it separates the user name from the password.
std::string encode_authority(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  // Without a ':' colon is npos and substr() takes the whole user information, so "user@h" gets no
  // ':' added.
  std::string out = encode_userinfo_part(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) {
    out += ':';
    out += encode_userinfo_part(userinfo.substr(colon + 1));
  }
  // This tail begins with the '@' itself. Host and port stay unencoded, so that libcurl and the
  // later host checks see them as written.
  out += authority.substr(at);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hexadecimal digits after the '%'. Anything else is copied unchanged, so
    // "a%2" and "%zz" come out as they went in.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// from_curl() applies this to the ASCII form of the host, after percent-decoding and IDNA, so a
// delimiter written as %2F is refused just like a plain '/'.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One part of a numeric host: decimal, 0x hexadecimal or 0 octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero. A lone "0" keeps radix 10, as the octal
  // branch needs at least two characters.
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : part) {
    int d;
    if (is_digit(c))
      d = c - '0';
    else if (radix == 16 && is_hex(c))
      d = ascii::to_lower(c) - 'a' + 10;
    else
      return std::nullopt;
    // Catches 8 and 9 in an octal part: "08" is not a number.
    if (d >= radix) return std::nullopt;
    n = n * radix + d;
    // The clamp also keeps n * radix within 64 bits, however many digits follow.
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // saturate; already too large for any part
  }
  return n;
}

// Decides whether a host must be an IPv4 address. The last label alone counts, so "a.256" is
// treated as an address and then refused, while "1.2.example" remains a name. One trailing dot is
// ignored, as in parse_ipv4(), and a bare "0x" counts as a number there as well.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

// The standard's IPv4 parser; the dotted form or none.
std::optional<std::string> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    // A fifth part is refused before it could be written past the end of the array.
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= limit) return std::nullopt;
  std::uint64_t value = parts[count - 1];
  // Earlier parts fill the address from the top byte down. For "0x7f.1" the value is 1 + (127 <<
  // 24), which is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) value += parts[i] << (8 * (3 - i));
  return std::to_string((value >> 24) & 255) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// "[...]" in the standard's form: lower-case hexadecimal pieces without leading zeros, the first
// longest run of two or more zero pieces written as "::"; none when it is not an IPv6 address.
std::optional<std::string> normalise_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') {
    return std::nullopt;
  }
  // inet_pton() needs a terminated string, which a view does not guarantee, and it takes the
  // address without brackets.
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return std::nullopt;
  unsigned pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // lets the first of equally long runs win.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written one ':', so a second completes the "::"; at the
      // start both are needed. 2001:db8:0:0:1:0:0:1 has its run at piece 2, giving "2001:db8:" +
      // ":" + "1:0:0:1".
      out += i == 0 ? "::" : ":";
      // Stops on the last piece of the run, as the loop's own ++i takes the final step.
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// Codes without a case of their own are blamed on the host. non_ascii_host then chooses between
// the IDNA error and the plain character error.
UrlErrorKind map_curl_error(CURLUcode rc, bool non_ascii_host) {
  switch (rc) {
    case CURLUE_BAD_PORT_NUMBER:
      return UrlErrorKind::InvalidPort;
    case CURLUE_NO_HOST:
      return UrlErrorKind::EmptyHost;
    case CURLUE_BAD_IPV6:
      return UrlErrorKind::InvalidIpv6Address;
    case CURLUE_BAD_SCHEME:
      return UrlErrorKind::RelativeUrlWithoutBase;
    default:
      return non_ascii_host ? UrlErrorKind::IdnaError : UrlErrorKind::InvalidDomainCharacter;
  }
}

// Folds every failure into "none", including a part that the URL does not have. Without decoding
// flags from the caller, escapes stay as they are in the text.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlText t;
  if (curl_url_get(u, part, &t.p, flags) != CURLUE_OK || t.p == nullptr) return std::nullopt;
  return std::string(t.p);
}

std::string serialize(const Url& u) {
  std::string s = u.scheme + ":";
  if (!u.cannot_be_a_base && (u.special() || !u.host.empty())) {
    s += "//";
    if (!u.username.empty() || !u.password.empty()) {
      s += u.username;
      if (!u.password.empty()) s += ":" + u.password;
      s += "@";
    }
    s += u.host;
    if (u.port) s += ":" + std::to_string(*u.port);
  }
  s += u.path;
  if (u.query) s += "?" + *u.query;
  if (u.fragment) s += "#" + *u.fragment;
  return s;
}

// Whether the text (after its scheme) has a query and a fragment, and where they start.
void textual_query_fragment(std::string_view rest, bool& has_query, bool& has_fragment) {
  // The '?' is searched only before the '#', since one inside a fragment is plain text: "#a?b" has
  // a fragment but no query.
  auto hash = rest.find('#');
  has_fragment = hash != std::string_view::npos;
  has_query = rest.substr(0, hash).find('?') != std::string_view::npos;
}

// International names and labels already in their "xn--" form go through IDNA (UTS 46,
// non-transitional); the result is the lower-case ASCII form, or none when it is not a valid name.
std::optional<std::string> domain_to_ascii(const std::string& host) {
  // Plain ASCII names skip libidn2 and are only lower-cased. The "xn--" test looks at the start of
  // each label, so "xn--a.example" is validated but "axn--b" is not.
  bool needs_idna = false;
  for (char c : host) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
  std::string low = lowered(host);
  if (low.rfind("xn--", 0) == 0 || low.find(".xn--") != std::string::npos) needs_idna = true;
  if (!needs_idna) return low;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    std::free(out);
    return std::nullopt;
  }
  // Copies the text before the buffer from libidn2 is freed.
  std::string ascii = lowered(out);
  std::free(out);
  return ascii;
}

// Reads the record out of a libcurl handle that parsed `text`.
Result<Url, UrlError> from_curl(CURLU* h, std::string scheme, bool has_query, bool has_fragment) {
  Url u;
  u.scheme = std::move(scheme);
  u.username = get_part(h, CURLUPART_USER).value_or("");
  u.password = get_part(h, CURLUPART_PASSWORD).value_or("");
  auto host = get_part(h, CURLUPART_HOST);
  if (!host) {
    // Only "file" URLs may lack a host; theirs becomes the empty string and skips the host checks
    // below.
    if (u.scheme != "file") return fail(UrlErrorKind::EmptyHost);
    host = "";
  }
  if (!host->empty() && host->front() != '[') {
    // Decoding comes first so that IDNA sees the real bytes: "b%C3%BCcher" gives the same name as
    // "bücher".
    auto ascii = domain_to_ascii(percent_decode(*host));
    if (!ascii) return fail(UrlErrorKind::IdnaError);
    std::string decoded = std::move(*ascii);
    for (char c : decoded) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) return fail(UrlErrorKind::IdnaError);
      if (forbidden_domain_char(b)) return fail(UrlErrorKind::InvalidDomainCharacter);
    }
    // Runs on the decoded ASCII form, so digits written as escapes count too. A host that ends in
    // a number but does not parse is an error, not a name.
    if (ends_in_number(decoded)) {
      auto v4 = parse_ipv4(decoded);
      if (!v4) return fail(UrlErrorKind::InvalidIpv4Address);
      decoded = *v4;
    }
    host = decoded;
  } else if (!host->empty()) {
    auto v6 = normalise_ipv6(*host);
    if (!v6) return fail(UrlErrorKind::InvalidIpv6Address);
    host = std::move(*v6);
  }
  u.host = std::move(*host);
  if (auto port = get_part(h, CURLUPART_PORT)) {
    unsigned long n = std::stoul(*port);
    // parse() skips check_authority() for "file" URLs, so the range is tested again before the
    // value is narrowed to 16 bits.
    if (n > 65535) return fail(UrlErrorKind::InvalidPort);
    if (default_port(u.scheme) != static_cast<std::uint16_t>(n))
      u.port = static_cast<std::uint16_t>(n);
  }
  u.path = get_part(h, CURLUPART_PATH).value_or("/");
  if (u.path.empty()) u.path = "/";
  // The flags come from the original text, because a missing part and an empty one can look alike
  // when read from libcurl. With a flag set, "none" from get_part() becomes an empty string.
  if (has_query) u.query = get_part(h, CURLUPART_QUERY).value_or("");
  if (has_fragment) u.fragment = get_part(h, CURLUPART_FRAGMENT).value_or("");
  u.serialized = serialize(u);
  return u;
}

// The text before the host's port: user info stripped, brackets kept.
bool authority_has_non_ascii(std::string_view authority) {
  // Decodes first, so that "%C3%BC" counts like the raw letter. parse() uses the answer only to
  // choose the error when libcurl refuses the URL.
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : percent_decode(hostport))
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Checks the authority the way the standard does before libcurl sees it: an empty host and a port
// that is not a number up to 65535.
std::optional<UrlErrorKind> check_authority(std::string_view authority, bool special) {
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  std::optional<std::string_view> port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    // An opening bracket without its partner, or text other than a port after it, is reported as a
    // bad IPv6 address, not as a bad port.
    if (close == std::string_view::npos) return UrlErrorKind::InvalidIpv6Address;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return UrlErrorKind::InvalidIpv6Address;
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  // Comes before the port check, so ":443" reports the empty host. Other schemes may leave the
  // host empty at this stage.
  if (host.empty() && special) return UrlErrorKind::EmptyHost;
  if (port) {
    // Leading zeros are allowed in any number: "0000443" is cut to "443", and "000000" is accepted
    // as port zero. With at most five digits left, the sum below stays at 99999 or less and cannot
    // overflow.
    if (port->size() > 5) {
      for (char c : *port)
        if (!is_digit(c)) return UrlErrorKind::InvalidPort;
      std::size_t zeros = port->find_first_not_of('0');
      if (zeros == std::string_view::npos) return std::nullopt;
      if (port->size() - zeros > 5) return UrlErrorKind::InvalidPort;
      port = port->substr(zeros);
    }
    unsigned n = 0;
    for (char c : *port) {
      if (!is_digit(c)) return UrlErrorKind::InvalidPort;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return UrlErrorKind::InvalidPort;
  }
  return std::nullopt;
}

// A URL without an authority after its scheme ("mailto:x", "foo:/a/b").
Url parse_opaque(std::string scheme, std::string_view rest) {
  Url u;
  u.scheme = std::move(scheme);
  std::string encoded = encode_rest(rest, false);
  std::string_view r = encoded;
  // The fragment is cut off before the '?' is looked for, so "x#a?b" keeps "a?b" as its fragment
  // and has no query.
  auto hash = r.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(r.substr(hash + 1));
    r = r.substr(0, hash);
  }
  auto q = r.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(r.substr(q + 1));
    r = r.substr(0, q);
  }
  u.path = std::string(r);
  // True for "mailto:x" and for an empty path, false for "foo:/a/b". join() relies on it: whenever
  // it is false here, the path starts with '/' and has a directory to resolve against.
  u.cannot_be_a_base = u.path.empty() || u.path.front() != '/';
  u.serialized = serialize(u);
  return u;
}

}  // namespace

// The views point at string literals, so they stay valid after the UrlError is gone.
std::string_view UrlError::text() const {
  switch (kind) {
    case UrlErrorKind::EmptyHost:
      return "empty host";
    case UrlErrorKind::IdnaError:
      return "invalid international domain name";
    case UrlErrorKind::InvalidPort:
      return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlErrorKind::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

bool Url::special() const { return is_special_scheme(scheme); }

Result<Url, UrlError> parse(std::string_view text) {
  // Measures the raw text, before blanks are trimmed.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(UrlErrorKind::Overflow);
  }
  std::string input = clean_input(text);
  std::size_t slen = scheme_length(input);
  if (slen == 0) return fail(UrlErrorKind::RelativeUrlWithoutBase);
  std::string scheme = lowered(std::string_view(input).substr(0, slen));
  // This view and those cut from it point into input, which must stay alive and unchanged until
  // the URL is rebuilt.
  std::string_view rest = std::string_view(input).substr(slen + 1);
  bool special = is_special_scheme(scheme);

  std::string_view after_slashes = rest;
  if (special && scheme != "file") {
    // "https:host", "https:///host" and "https:\\host" all name the host.
    while (!after_slashes.empty() &&
           (after_slashes.front() == '/' || after_slashes.front() == '\\'))
      after_slashes.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    after_slashes.remove_prefix(2);
  } else {
    if (special) return fail(UrlErrorKind::EmptyHost);  // "file:x" without an authority
    return parse_opaque(std::move(scheme), rest);
  }

  std::size_t auth_end = after_slashes.find_first_of(special ? "/\\?#" : "/?#");
  std::string_view authority = after_slashes.substr(0, auth_end);
  std::string_view remainder =
      auth_end == std::string_view::npos ? std::string_view() : after_slashes.substr(auth_end);
  if (scheme != "file") {
    // Runs before libcurl sees the text, so an empty host or a bad port is reported by the rules
    // here.
    if (auto problem = check_authority(authority, special)) return fail(*problem);
  }
  bool has_query = false;
  bool has_fragment = false;
  textual_query_fragment(remainder, has_query, has_fragment);
  bool non_ascii_host = authority_has_non_ascii(authority);

  std::string rebuilt =
      scheme + "://" + encode_authority(authority) + encode_rest(remainder, special);
  CurlUrl h(curl_url());
  if (!h) return fail(UrlErrorKind::Overflow);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, rebuilt.c_str(), kCurlFlags);
  if (rc != CURLUE_OK) return fail(map_curl_error(rc, non_ascii_host));
  return from_curl(h.get(), std::move(scheme), has_query, has_fragment);
}

Result<Url, UrlError> join(const Url& base, std::string_view reference) {
  if (reference.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(UrlErrorKind::Overflow);
  }
  std::string ref = clean_input(reference);
  // A reference with its own scheme is a complete URL, and the base plays no part.
  if (scheme_length(ref) != 0) return parse(ref);

  if (base.cannot_be_a_base) {
    if (ref.empty() || ref.front() != '#') {
      return fail(UrlErrorKind::RelativeUrlWithCannotBeABaseBase);
    }
    Url u = base;
    // Drops the '#', since serialize() writes it again.
    u.fragment = encode_rest(std::string_view(ref).substr(1), false);
    u.serialized = serialize(u);
    return u;
  }

  bool has_query = false;
  bool has_fragment = false;
  // Taken from the text before encoding. The flags remain right afterwards, because encode_rest()
  // neither adds nor removes a '?' or '#'.
  textual_query_fragment(ref, has_query, has_fragment);

  if (base.host.empty() && !base.special()) {
    // A base like "foo:/a/b": resolve against the path alone.
    Url u = base;
    std::string encoded = encode_rest(ref, false);
    std::string_view r = encoded;
    u.fragment.reset();
    if (has_fragment) {
      auto hash = r.find('#');
      u.fragment = std::string(r.substr(hash + 1));
      r = r.substr(0, hash);
    }
    // An empty rest means the reference was only a fragment, or nothing, and then the path and
    // query of the base stay.
    if (!r.empty()) {
      u.query.reset();
      if (has_query) {
        auto q = r.find('?');
        u.query = std::string(r.substr(q + 1));
        r = r.substr(0, q);
      }
      // With a bare "?q" nothing is left here and the base path stays. Otherwise a relative path
      // replaces what follows the last '/': "c" against "/a/b" gives "/a/" + "c".
      if (!r.empty()) {
        if (r.front() == '/')
          u.path = std::string(r);
        else
          u.path = u.path.substr(0, u.path.rfind('/') + 1) + std::string(r);
      }
    }
    u.serialized = serialize(u);
    return u;
  }

  CurlUrl h(curl_url());
  if (!h) return fail(UrlErrorKind::Overflow);
  // The base has to be loaded first: when a handle already holds a URL, setting CURLUPART_URL to a
  // relative reference resolves it against that URL.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base.serialized.c_str(), kCurlFlags);
  if (rc != CURLUE_OK) return fail(map_curl_error(rc, false));
  std::string encoded = encode_rest(ref, base.special());
  if (encoded.empty()) {
    // An empty reference is the base without its fragment.
    Url u = base;
    u.fragment.reset();
    u.serialized = serialize(u);
    return u;
  }
  rc = curl_url_set(h.get(), CURLUPART_URL, encoded.c_str(), kCurlFlags);
  if (rc != CURLUE_OK) return fail(map_curl_error(rc, false));
  auto joined = get_part(h.get(), CURLUPART_URL);
  if (!joined) return fail(UrlErrorKind::InvalidDomainCharacter);
  // The reference may have brought a new host, as "//other.example/x" does, so the merged text
  // goes through all the checks and normalising of parse().
  auto result = parse(*joined);
  if (!result) return result;
  Url u = std::move(result).value();
  bool changed = false;
  // Restores a '?' or '#' with nothing after it that was lost on the way through libcurl. For
  // "/p?" the query is set to empty again, and the text is then rebuilt to show it.
  if (has_query && !u.query) {
    u.query = "";
    changed = true;
  }
  if (has_fragment && !u.fragment) {
    u.fragment = "";
    changed = true;
  }
  if (changed) u.serialized = serialize(u);
  return u;
}

}  // namespace qelvo::url
