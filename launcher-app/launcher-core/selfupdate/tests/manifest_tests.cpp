// Versions, the canonical writer, manifest reading and the manifest rules, and the update state's
// JSON form.
#include <gtest/gtest.h>

#include "launcher-core/selfupdate/manifest.hpp"
#include "launcher-core/selfupdate/update_state.hpp"
#include "launcher-core/selfupdate/version.hpp"
#include "support.hpp"

namespace qelvo::selfupdate {
namespace {

using testing::canonical_bytes;
using testing::manifest_json;

TEST(LauncherVersion, ValidAndInvalidTexts) {
  for (const char* valid :
       {"0.3.20", "0.0.0", "10.200.3000", "1.2.123456789012345678901234567890"}) {
    EXPECT_TRUE(parse_launcher_version(valid).ok()) << valid;
  }
  const std::string too_long = "1.2." + std::string(61, '1');
  ASSERT_EQ(too_long.size(), 65u);
  const std::vector<std::string> invalid_texts = {
      "01.2.3", "1..3",        "1.2",     "1.2.3.4", ".1.2",         "1.2.3 ", "0.3",
      "0.3.x",  "0.3.20-beta", "00.3.20", "1.2.",    "1.2.\xc3\xa9", "1.23",   too_long};
  for (const std::string& invalid : invalid_texts) {
    auto parsed = parse_launcher_version(invalid);
    ASSERT_FALSE(parsed.ok()) << invalid;
    EXPECT_EQ(parsed.error().text(), "the launcher update version is invalid");
  }
}

TEST(LauncherVersion, Order) {
  struct Case {
    const char* first;
    const char* second;
    bool newer;
  };
  for (const Case& c : {Case{"0.3.21", "0.3.20", true}, Case{"0.3.20", "0.3.3", true},
                        Case{"0.10.0", "0.9.99", true}, Case{"0.3.20", "0.3.20", false},
                        Case{"0.3.19", "0.3.20", false}, Case{"1.0.0", "0.99.99", true},
                        Case{"0.3.100000000000000000000000000000", "0.3.99", true},
                        Case{"0.3.99", "0.3.100000000000000000000000000000", false}}) {
    auto newer = compare_launcher_versions(c.first, c.second);
    ASSERT_TRUE(newer.ok()) << c.first;
    EXPECT_EQ(*newer, c.newer) << c.first << " vs " << c.second;
  }
  EXPECT_FALSE(compare_launcher_versions("0.3", "bad").ok());
}

TEST(CanonicalJson, EscapesAndAsciiOnly) {
  std::string out = "prefix:";
  json::Value v = json::Value::object();
  v.set("b", json::Value::string("a/b\x1f\x7f\"\\\n"));
  v.set("a", json::Value::number(std::uint64_t{18446744073709551615ull}));
  ASSERT_TRUE(write_canonical_json(v, out).ok());
  EXPECT_EQ(out, "prefix:{\"a\":18446744073709551615,\"b\":\"a/b\\u001f\x7f\\\"\\\\\\n\"}");

  std::string untouched = "kept";
  auto refused = write_canonical_json(json::Value::string("caf\xc3\xa9"), untouched);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the launcher update manifest is not canonical JSON");
  EXPECT_EQ(untouched, "kept");
}

TEST(UpdateManifest, CanonicalFormIsOneLineInKeyOrder) {
  auto m = read_launcher_update_manifest(manifest_json("0.3.21", 7).dump(2));
  ASSERT_TRUE(m.ok()) << m.error().text();
  std::string out;
  ASSERT_TRUE(write_canonical_json(launcher_update_manifest_json(*m), out).ok());
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  EXPECT_EQ(
      out,
      "{\"channel\":\"production\",\"platforms\":{\"linux-x86_64\":{\"filename\":"
      "\"qelvo-launcher-linux-x86_64.tar.gz\",\"sha256\":\"" +
          b +
          "\",\"size\":5000},\"windows-i686\":{\"filename\":\"qelvo-launcher-windows-i686.zip\","
          "\"sha256\":\"" +
          a +
          "\",\"size\":4096}},\"product\":\"qelvo-launcher\","
          "\"schemaVersion\":1,\"sequence\":7,\"version\":\"0.3.21\"}");
  EXPECT_EQ(out + "\n", canonical_bytes(manifest_json("0.3.21", 7)));
}

TEST(UpdateManifest, ReadingRefusesExtraMissingAndRepeatedKeys) {
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    std::string starts_with;
  };
  const Case cases[] = {
      {[](nlohmann::json& m) { m["extra"] = 1; },
       "unknown field `extra`, expected one of `schemaVersion`, `product`, `channel`, `sequence`, "
       "`version`, `platforms`"},
      {[](nlohmann::json& m) { m["platforms"]["macos"] = m["platforms"]["linux-x86_64"]; },
       "unknown field `macos`"},
      {[](nlohmann::json& m) { m["platforms"]["windows-i686"]["signature"] = "x"; },
       "unknown field `signature`"},
      {[](nlohmann::json& m) { m.erase("product"); }, "missing field `product`"},
      {[](nlohmann::json& m) {
         m.erase("schemaVersion");
         m.erase("platforms");
       },
       "missing field `schemaVersion`"},
      {[](nlohmann::json& m) { m["sequence"] = -1; }, "invalid value: integer `-1`"},
      {[](nlohmann::json& m) { m["schemaVersion"] = 4294967296ull; }, "invalid value"},
  };
  for (const Case& c : cases) {
    nlohmann::json m = manifest_json("0.3.21", 7);
    c.edit(m);
    auto read = read_launcher_update_manifest(m.dump());
    ASSERT_FALSE(read.ok()) << m.dump();
    EXPECT_EQ(read.error().kind(), LauncherUpdateErrorKind::Json);
    EXPECT_EQ(read.error().text().rfind(c.starts_with, 0), 0u) << read.error().text();
    EXPECT_NE(read.error().text().find(" at line 1 column "), std::string::npos);
  }
  auto repeated = read_launcher_update_manifest(R"({"product":"a","product":"b"})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().text().rfind("duplicate field `product`", 0), 0u);
  auto trailing = read_launcher_update_manifest(manifest_json("0.3.21", 7).dump() + " x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text().rfind("trailing characters", 0), 0u);
}

TEST(UpdateManifest, RulesInTheirOrder) {
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    const char* text;
  };
  const Case cases[] = {
      {[](nlohmann::json& m) { m["schemaVersion"] = 2; },
       "the launcher update manifest identity is unsupported"},
      {[](nlohmann::json& m) {
         m["product"] = "qelvo";
         m["sequence"] = 0;
       },
       "the launcher update manifest identity is unsupported"},
      {[](nlohmann::json& m) { m["channel"] = "beta"; },
       "the launcher update manifest identity is unsupported"},
      {[](nlohmann::json& m) {
         m["sequence"] = 0;
         m["version"] = "x";
       },
       "the launcher update sequence must be positive"},
      {[](nlohmann::json& m) { m["version"] = "0.3.x"; }, "the launcher update version is invalid"},
      {[](nlohmann::json& m) { m["platforms"]["linux-x86_64"]["filename"] = ""; },
       "the launcher update archive name is invalid"},
      {[](nlohmann::json& m) { m["platforms"]["linux-x86_64"]["size"] = 0; },
       "the launcher update archive size must be positive"},
      {[](nlohmann::json& m) {
         m["platforms"]["windows-i686"]["filename"] = "qelvo-launcher-windows-i686.ZIP";
       },
       "the launcher update archive name is invalid"},
      {[](nlohmann::json& m) { m["platforms"]["windows-i686"]["size"] = 0; },
       "the launcher update archive size must be positive"},
  };
  for (const Case& c : cases) {
    nlohmann::json m = manifest_json("0.3.21", 7);
    c.edit(m);
    auto read = read_launcher_update_manifest(m.dump());
    ASSERT_TRUE(read.ok()) << read.error().text();
    auto valid = validate_launcher_update_manifest(*read);
    ASSERT_FALSE(valid.ok()) << m.dump();
    EXPECT_EQ(valid.error().text(), c.text);
  }
  // Upper-case digits pass here; the download's byte-for-byte comparison refuses them later.
  auto upper =
      read_launcher_update_manifest(manifest_json("0.3.21", 7, 4096, std::string(64, 'A')).dump());
  ASSERT_TRUE(upper.ok());
  EXPECT_TRUE(validate_launcher_update_manifest(*upper).ok());
  LauncherUpdateRelease release = launcher_update_release(*upper, std::string(64, 'f'));
  EXPECT_EQ(release,
            (LauncherUpdateRelease{4096, "qelvo-launcher-windows-i686.zip", std::string(64, 'A'), 7,
                                   "0.3.21", std::string(64, 'f')}));
}

TEST(LauncherUpdateState, JsonMembersInTheirOrder) {
  LauncherUpdateRelease release{1572864, "qelvo-launcher-windows-i686.zip", "", 12, "0.3.21", ""};
  const std::string v = "0.3.20";
  struct Case {
    LauncherUpdateState state;
    const char* json;
  };
  const Case cases[] = {
      {LauncherUpdateState::disabled(v),
       R"({"kind":"disabled","currentVersion":"0.3.20","message":"This development build has no launcher update public key."})"},
      {LauncherUpdateState::recovered(v, "m"),
       R"({"kind":"recovered","currentVersion":"0.3.20","message":"m"})"},
      {LauncherUpdateState::idle(v), R"({"kind":"idle","currentVersion":"0.3.20"})"},
      {LauncherUpdateState::checking(v), R"({"kind":"checking","currentVersion":"0.3.20"})"},
      {LauncherUpdateState::current(v), R"({"kind":"current","currentVersion":"0.3.20"})"},
      {LauncherUpdateState::available(v, release),
       R"({"kind":"available","currentVersion":"0.3.20","version":"0.3.21","size":1572864})"},
      {LauncherUpdateState::downloading(v, release, 5),
       R"({"kind":"downloading","currentVersion":"0.3.20","version":"0.3.21","downloaded":5,"total":1572864})"},
      {LauncherUpdateState::restarting(v, release),
       R"({"kind":"restarting","currentVersion":"0.3.20","version":"0.3.21"})"},
      {LauncherUpdateState::check_failed(v, "x"),
       R"({"kind":"failed","currentVersion":"0.3.20","message":"x","canRetryInstall":false,"showBanner":false})"},
      {LauncherUpdateState::install_failed(v, "x"),
       R"({"kind":"failed","currentVersion":"0.3.20","message":"x","canRetryInstall":true,"showBanner":true})"},
      {LauncherUpdateState::update_failed(v, "x"),
       R"({"kind":"failed","currentVersion":"0.3.20","message":"x","canRetryInstall":false,"showBanner":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher_update_state_json(c.state), c.json);
  EXPECT_EQ(download_progress_json({3, 9}), R"({"downloaded":3,"total":9})");
}

TEST(LauncherUpdateState, FirstStateOfARun) {
  const std::string v = "0.3.20";
  const std::optional<std::string> report =
      "the archive SHA-256 does not match the signed manifest";
  const std::optional<std::string> notice = "An interrupted launcher update was cleaned up.";
  EXPECT_EQ(initial_launcher_update_state(v, report, notice, true),
            LauncherUpdateState::update_failed(v, *report));
  EXPECT_EQ(initial_launcher_update_state(v, std::nullopt, notice, false),
            LauncherUpdateState::recovered(v, *notice));
  EXPECT_EQ(initial_launcher_update_state(v, std::nullopt, std::nullopt, false),
            LauncherUpdateState::disabled(v));
  EXPECT_EQ(initial_launcher_update_state(v, std::nullopt, std::nullopt, true),
            LauncherUpdateState::idle(v));
}

}  // namespace
}  // namespace qelvo::selfupdate
