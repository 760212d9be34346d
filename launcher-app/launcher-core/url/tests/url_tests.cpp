/*
 * Exercises parse(), join() and UrlError with gtest, comparing whole serialised URLs as well as
 * single parts against fixed strings. Larger sets of cases sit in local tables run by a loop,
 * which streams the input into the failure message so that a broken row can be identified. Rows
 * that must succeed use ASSERT_TRUE first, because the lines after it dereference the result. The
 * join tests parse a base and then resolve references against it.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher-core/url/url.hpp"

namespace qelvo::url {
namespace {

// Folds both outcomes into one string, so a case that wrongly succeeds shows the URL the parser
// made of it. No expected failure text starts with "ok: ", so a success cannot pass for an error.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok: " + r->serialized;
  return std::string(r.error().text());
}

TEST(UrlParse, SplitsTheParts) {
  // One input covers several rules: scheme and host are lower-cased, "/a/./b/../c.json" collapses
  // to "/a/c.json", 8443 stays because it is not the https default, and the existing %20 is not
  // encoded a second time.
  auto r = parse("HTTPS://user:pw@Example.COM:8443/a/./b/../c.json?x=1&y=%20z#frag");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->username, "user");
  EXPECT_EQ(r->password, "pw");
  EXPECT_EQ(r->host, "example.com");
  ASSERT_TRUE(r->port);
  EXPECT_EQ(*r->port, 8443);
  EXPECT_EQ(r->path, "/a/c.json");
  EXPECT_EQ(r->query, "x=1&y=%20z");
  EXPECT_EQ(r->fragment, "frag");
  EXPECT_FALSE(r->cannot_be_a_base);
  EXPECT_EQ(r->serialized, "https://user:pw@example.com:8443/a/c.json?x=1&y=%20z#frag");
}

// Before the last '@', the first ':' ends the user name. So "a b:c:d" gives "a b" and "c:d", and
// the second ':' is written as %3A. Where name and password are both empty, the '@' disappears as
// well.
TEST(UrlParse, OnlyTheLastAtSignEndsTheUserInformation) {
  struct Case {
    const char* in;
    const char* username;
    const char* password;
    const char* out;
  } cases[] = {
      {"https://a@b@h/", "a%40b", "", "https://a%40b@h/"},
      {"https://a b:c:d@h/", "a%20b", "c%3Ad", "https://a%20b:c%3Ad@h/"},
      {"https://@h/", "", "", "https://h/"},
      {"https://:@h/", "", "", "https://h/"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->username, c.username) << c.in;
    EXPECT_EQ(r->password, c.password) << c.in;
    EXPECT_EQ(r->host, "h") << c.in;
    EXPECT_EQ(r->serialized, c.out) << c.in;
  }
}

// Default ports vanish even with a leading zero (0443), and 0x7f.1 becomes 127.0.0.1. Of two
// equally long zero runs in an IPv6 address the first becomes "::", while the single zeros of
// "1:0:2:0:3:0:4:0" stay.
TEST(UrlParse, NormalisesLikeABrowser) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://a", "https://a/"},
      {"https://a:443/", "https://a/"},
      {"http://a:80/x", "http://a/x"},
      {"https://a:0443/", "https://a/"},
      {"https://a:/", "https://a/"},
      {"  https://a/\tb\n ", "https://a/b"},
      {"https:a.example/x", "https://a.example/x"},
      {"https:///a.example", "https://a.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://127.0.0.1:48443/", "https://127.0.0.1:48443/"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[1:0:2:0:3:0:4:0]/", "https://[1:0:2:0:3:0:4:0]/"},
      {"https://[1::]/", "https://[1::]/"},
      {"https://a/b c", "https://a/b%20c"},
      {"https://a/?", "https://a/?"},
      {"https://a/#", "https://a/#"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"foo://h/p", "foo://h/p"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->serialized, c.out) << c.in;
  }
}

TEST(UrlParse, EmptyQueryAndFragmentAreKept) {
  auto q = parse("https://a/?");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->query);
  EXPECT_EQ(*q->query, "");
  EXPECT_FALSE(q->fragment);
  auto f = parse("https://a/#");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->query);
  ASSERT_TRUE(f->fragment);
  auto none = parse("https://a/p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
}

// The character after the colon decides. "someone@..." has no leading slash, so all of it is the
// path and its '@' starts no user information; "foo:/a/b" has a path that references can be
// resolved against.
TEST(UrlParse, OpaqueUrlsCannotBeABase) {
  auto r = parse("mailto:someone@example.invalid");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cannot_be_a_base);
  EXPECT_EQ(r->scheme, "mailto");
  EXPECT_EQ(r->host, "");
  EXPECT_EQ(r->path, "someone@example.invalid");
  EXPECT_EQ(r->serialized, "mailto:someone@example.invalid");
  auto p = parse("foo:/a/b");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->cannot_be_a_base);
}

TEST(UrlParse, FailureDescriptions) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"", "relative URL without a base"},
      {"example.invalid/api", "relative URL without a base"},
      {"/api/status", "relative URL without a base"},
      {"1https://a/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://u@/", "empty host"},
      {"https://a:99999/", "invalid port number"},
      {"https://a:12x/", "invalid port number"},
      {"https://a:-1/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://a b/", "invalid domain character"},
      {"https://a<b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
      {"https://xn--a.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.text) << c.in;
}

// Builds the errors directly, as Overflow would otherwise need an input longer than a 32-bit
// length. The other kinds have their texts checked in FailureDescriptions.
TEST(UrlError, EveryDescription) {
  EXPECT_EQ(UrlError{UrlErrorKind::SetHostOnCannotBeABaseUrl}.text(),
            "a cannot-be-a-base URL doesn\u2019t have a host to set");
  EXPECT_EQ(UrlError{UrlErrorKind::Overflow}.text(), "URLs more than 4 GB are not supported");
  EXPECT_EQ(UrlError{UrlErrorKind::RelativeUrlWithCannotBeABaseBase}.text(),
            "relative URL with a cannot-be-a-base base");
}

// The leading slash discards "/prefix/" entirely, while scheme, host and port carry over from the
// base.
TEST(UrlJoin, AbsolutePathReplacesThePath) {
  auto base = parse("https://api.example:8443/prefix/");
  ASSERT_TRUE(base);
  auto j = join(*base, "/api/status");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->serialized, "https://api.example:8443/api/status");
  EXPECT_EQ(j->path, "/api/status");
  EXPECT_EQ(j->host, "api.example");
}

// The base has a query and a fragment to show what gets dropped: "d" replaces "c.json" and loses
// both, "?y=2" keeps the path but not "x=1" or "f". "/p?" checks that an empty query survives the
// join.
TEST(UrlJoin, RelativeReferences) {
  auto base = parse("https://h.example/a/b/c.json?x=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"../d/e.bin?sig=1", "https://h.example/a/d/e.bin?sig=1"},
      {"d", "https://h.example/a/b/d"},
      {"?y=2", "https://h.example/a/b/c.json?y=2"},
      {"//other.example/x", "https://other.example/x"},
      {"http://third.example/", "http://third.example/"},
      {"/a b", "https://h.example/a%20b"},
      {"/p?", "https://h.example/p?"},
  };
  for (const auto& c : cases) {
    auto j = join(*base, c.ref);
    ASSERT_TRUE(j) << c.ref << ": " << j.error().text();
    EXPECT_EQ(j->serialized, c.out) << c.ref;
  }
}

// Only a reference starting with '#' can be resolved here; it is appended to the otherwise
// unchanged base.
TEST(UrlJoin, CannotBeABaseBase) {
  auto base = parse("mailto:x@example.invalid");
  ASSERT_TRUE(base);
  auto j = join(*base, "/api/status");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "relative URL with a cannot-be-a-base base");
  auto f = join(*base, "#top");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->serialized, "mailto:x@example.invalid#top");
}

}  // namespace
}  // namespace qelvo::url
