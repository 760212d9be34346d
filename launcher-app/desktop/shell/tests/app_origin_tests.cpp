/*
 * Checks which URIs count as the app's own, how such a URI becomes an asset key, and the exact
 * text of the security policy, the script literals and the preload links. The tests are
 * independent calls with literal expectations, except the last, which reads the embedded
 * stylesheet to hold the preload lists against it.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/assets.hpp"

namespace qelvo::shell {
namespace {

TEST(AppOrigin, OnlyTheAppOriginBelongsToTheApp) {
  struct Case {
    const char* uri;
    bool app;
  };
  const Case cases[] = {
      {"app://main/index.html", true},
      {"app://main", true},
      {"app://main/", true},
      {"APP://MAIN/app.js", true},
      {"app://main?x=1", true},
      {"app://main#top", true},
      {"app://mainx/index.html", false},
      {"app://main.evil/index.html", false},
      {"app://main:8080/index.html", false},
      {"app://main@evil/index.html", false},
      {"app://other/index.html", false},
      {"https://main/index.html", false},
      {"http://127.0.0.1:9/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

TEST(AppOrigin, AssetKeysComeFromThePath) {
  EXPECT_EQ(asset_key_for_uri("app://main/index.html"), "/index.html");
  EXPECT_EQ(asset_key_for_uri("app://main/"), "/index.html");
  EXPECT_EQ(asset_key_for_uri("app://main"), "/index.html");
  // The query and the fragment are cut off, so "?v=2#x" does not become part of the key.
  EXPECT_EQ(asset_key_for_uri("app://main/assets/corvane-coast.webp?v=2#x"),
            "/assets/corvane-coast.webp");
  EXPECT_EQ(asset_key_for_uri("app://main/assets/a%20b.txt"), "/assets/a b.txt");
  // A percent escape must have two hex digits: one cut short or with other letters gives no key,
  // instead of being taken literally.
  EXPECT_EQ(asset_key_for_uri("app://main/a%2"), std::nullopt);
  EXPECT_EQ(asset_key_for_uri("app://main/a%zz"), std::nullopt);
  // This escape is well formed but decodes to a zero byte, which is refused in a key.
  EXPECT_EQ(asset_key_for_uri("app://main/a%00b"), std::nullopt);
  EXPECT_EQ(asset_key_for_uri("https://main/index.html"), std::nullopt);
}

TEST(AppOrigin, PolicyIsTheFixedOneWithTheBridgeHash) {
  std::string policy = content_security_policy();
  const std::string fixed =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
      "'self' "
      "'sha256-";
  ASSERT_EQ(policy.compare(0, fixed.size(), fixed), 0) << policy;
  EXPECT_EQ(policy.back(), '\'');
  // With the start, the length and the last quote all fixed, no further source can follow the hash
  // unnoticed.
  EXPECT_EQ(policy.size(), fixed.size() + 44 + 1);  // base64 of 32 bytes, closing quote
}

TEST(AppOrigin, ScriptStringLiteralsEscapeEverythingThatCouldEndThem) {
  EXPECT_EQ(js_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(js_string_literal("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
  EXPECT_EQ(js_string_literal(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  // The '<' is escaped so that a literal placed inside an HTML script element cannot close that
  // element.
  EXPECT_EQ(js_string_literal("</script>"), "\"\\x3c/script>\"");
  // These byte triples are U+2028 and U+2029, which older JavaScript treats as line ends inside a
  // string literal.
  EXPECT_EQ(js_string_literal("x\xE2\x80\xA8y\xE2\x80\xA9z"), "\"x\\u2028y\\u2029z\"");
  // The ellipsis shares its first two bytes with U+2028, so the escaping has to look at the third
  // byte too.
  EXPECT_EQ(js_string_literal("\xC3\xA9\xE2\x80\xA6"), "\"\xC3\xA9\xE2\x80\xA6\"");  // é…
}

TEST(FirstViewPreloads, OnlyThePageCarriesThemAsImagesAndAnonymousFonts) {
  EXPECT_EQ(first_view_preload_links("/index.html"),
            "</assets/corvane-coast.webp>; rel=preload; as=image, "
            "</assets/pelidor.webp>; rel=preload; as=image, "
            "</assets/cormorant-garamond-600-normal.woff2>; rel=preload; as=font; "
            "type=\"font/woff2\"; crossorigin=anonymous, "
            "</assets/cormorant-garamond-500-italic.woff2>; rel=preload; as=font; "
            "type=\"font/woff2\"; crossorigin=anonymous");
  for (const char* other : {"/app.css", "/app.js", "/theme.js", "/assets/pelidor.webp", "/",
                            "/index.html/", "/INDEX.HTML", ""})
    EXPECT_EQ(first_view_preload_links(other), std::nullopt) << other;
}

// Every preloaded file is one the page has and its stylesheet uses, so the list cannot drift into
// fetching a file twice or for nothing.
TEST(FirstViewPreloads, EachIsAFileOfThePageThatItsStylesheetUses) {
  const AssetTable& table = launcher_ui_assets();
  std::optional<Asset> css = load_asset(table, "/app.css");
  ASSERT_TRUE(css);
  std::vector<std::string_view> keys(std::begin(kFirstViewImages), std::end(kFirstViewImages));
  keys.insert(keys.end(), std::begin(kFirstViewFonts), std::end(kFirstViewFonts));
  for (std::string_view key : keys) {
    EXPECT_NE(find_asset(table, key), nullptr) << key;
    // The key loses its leading slash because the stylesheet names files relative to itself:
    // "/assets/pelidor.webp" is looked for as url("assets/pelidor.webp").
    const std::string used = "url(\"" + std::string(key.substr(1)) + "\")";
    EXPECT_NE(css->bytes.find(used), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace qelvo::shell
