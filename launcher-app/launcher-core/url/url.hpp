// Absolute URLs: parsing and reference resolution on libcurl's URL interface, with the failure
// descriptions of the WHATWG URL standard ("empty host", "invalid port number", ...) on top.
//
// The parsed record keeps the parts in their normalised form: the scheme lower-case, a domain host
// lower-case (international names in their punycode form), the default port of a special scheme
// dropped, dot segments of the path resolved. Query and fragment are optional: a URL ending in a
// bare
// "?" or "#" has an empty one, which is not the same as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qelvo::url {

enum class UrlErrorKind : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

struct UrlError {
  UrlErrorKind kind;
  // The parser's description: "empty host", "invalid port number", ...
  std::string_view text() const;
};

struct Url {
  std::string scheme;                   // lower-case, without the ":"
  std::string username;                 // as written (percent-encoded), empty when none
  std::string password;                 // as written (percent-encoded), empty when none
  std::string host;                     // empty when the URL has no host; IPv6 in brackets
  std::optional<std::uint16_t> port;    // none for no port or the scheme's default port
  std::string path;                     // "/" at least for a URL with a host
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  // True when nothing but the path follows "scheme:" and the path does not begin with "/"
  // (for example "mailto:someone"); such a URL cannot serve as a base for relative references.
  bool cannot_be_a_base = false;
  // The serialised URL ("href").
  std::string serialized;

  // Whether the scheme is one of the standard's special schemes (http, https, ws, wss, ftp, file).
  bool special() const;
};

// Parses an absolute URL. Leading and trailing C0 controls and blanks are ignored, and tabs and
// line breaks inside are dropped, as browsers do.
Result<Url, UrlError> parse(std::string_view text);

// Resolves a URL reference ("/api/status", "../a/b?x=1", "#f", or an absolute URL) against a base.
Result<Url, UrlError> join(const Url& base, std::string_view reference);

}  // namespace qelvo::url
