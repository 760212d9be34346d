// Release manifest verification: the canonical form, every release rule in its order, the
// validity window, the baseline and the selection for a client platform.
#include <gtest/gtest.h>

#include <functional>

#include "launcher-core/content_v2/canonical_json.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "support.hpp"

namespace qelvo::content_v2 {
namespace {

using nlohmann::json;
using testing::identity;
using testing::manifest_bytes;
using testing::valid_manifest;
using testing::valid_manifest_v4;

// Gives one string, "ok" or the error's text, so a test compares success and failure the same way
// and a failed check prints the error that came instead.
std::string text_of(const ContentResult<VerifiedRelease>& r) {
  return r ? std::string("ok") : r.error().text();
}
// Without `now` the clock rules are left out, so tests that are not about time do not depend on
// the day they run.
std::string verify_text(const json& m, std::optional<UtcTime> now = std::nullopt) {
  return text_of(testing::verify_json(m, now));
}
// Takes the bytes as they stand, for forms that a json value cannot hold: another key order, extra
// blanks, other escapes, a duplicate key or a missing LF.
std::string verify_bytes(const std::string& bytes) {
  return text_of(testing::verify_signed(bytes));
}

// Builds an artifact that keeps the rules for a full representation: the blob has the same
// identity as the final file, and the validator is sqlite for client-compact and sha256 otherwise.
// It does not serve for game-pak, where a full representation is refused.
json full_artifact(const std::string& id, const std::string& target, const std::string& platform,
                   const std::string& content) {
  return {{"artifactId", id},
          {"targetId", target},
          {"platform", platform},
          {"validator", target == "client-compact" ? "sqlite" : "sha256"},
          {"final", identity(content)},
          {"representation", {{"kind", "full"}, {"blob", identity(content)}}}};
}

// Follows one signed manifest through the whole verification and compares the release field by
// field. The catalog text goes in beside the manifest because the manifest's baseline must equal
// it.
TEST(ReleaseManifest, AValidManifestVerifiesIntoTheRelease) {
  const std::string bytes = manifest_bytes(valid_manifest(7));
  const std::string sig = testing::minisign_sign(testing::content_keys(), bytes, "seq 7");
  auto r = verify_content_manifest(testing::content_keys().trust_key, bytes, sig,
                                   testing::inside_window(), ClientPlatform::Windows,
                                   testing::catalog_text());
  ASSERT_TRUE(r) << r.error().text();
  const VerifiedRelease& v = r.value();
  EXPECT_EQ(*v.manifestBytes, bytes);
  EXPECT_EQ(*v.signatureBytes, sig);
  // The digest covers the file as it is stored, with its closing LF. The pin and the cache paths
  // name a release by this digest.
  EXPECT_EQ(v.manifestSha256, testing::file_identity(bytes).sha256);
  EXPECT_EQ(v.sequence, 7u);
  EXPECT_EQ(v.issuedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(v.expiresAt, "2027-01-01T00:00:00Z");
  EXPECT_EQ(v.contentReleaseId, "release-2026.1");
  EXPECT_EQ(v.transactionGroup, "group-a");
  EXPECT_EQ(v.compatibilityEpoch.login, "login-3");
  EXPECT_EQ(v.compatibilityEpoch.game, "game-5");
  // One artifact for each target, in the order of kTargetIds. The manifest itself is ordered by
  // artifact id, so the two orders can differ, as the selection test further down shows.
  ASSERT_EQ(v.artifacts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(v.artifacts[i].targetId, kTargetIds[i]);
  EXPECT_EQ(v.artifacts[3].representation.kind, RepresentationKind::SparseV1);
  EXPECT_EQ(v.artifacts[3].representation.base, testing::catalog_game_pak());
  EXPECT_TRUE(v.directGamePakUpdates.empty());
  // The blob sizes of the selected artifacts are added up: 10 + 9 + 9 + 14 = 42 bytes. The
  // game-pak counts with its sparse blob, not with the size of its final file.
  EXPECT_EQ(v.selectedBlobBytes,
            std::string("compact v7").size() + std::string("render v7").size() +
                std::string("system v7").size() + std::string("sparse blob v7").size());
  EXPECT_EQ(v.platform, ClientPlatform::Windows);
}

// Reads a manifest into the record, writes the record back and expects the same bytes. A field
// that the reader drops or the writer spells in another way shows up here.
TEST(ReleaseManifest, CanonicalFormRoundTrips) {
  // Both schemas are needed, since the list of direct updates occurs in schema 4 and is absent
  // from schema 2.
  for (const json& m : {valid_manifest(), valid_manifest_v4()}) {
    const std::string bytes = manifest_bytes(m);
    auto parsed = json::parse(bytes.substr(0, bytes.size() - 1));
    // The closing LF belongs to the file and not to the JSON, so it is cut off before parsing and
    // added again for the comparison.
    auto value = qelvo::json::parse(bytes.substr(0, bytes.size() - 1));
    ASSERT_TRUE(value);
    auto record = read_release_manifest(value.value());
    ASSERT_TRUE(record) << record.error().text();
    auto canonical = write_content_canonical_json(release_manifest_json(record.value()));
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical.value() + "\n", bytes);
    EXPECT_EQ(verify_text(m), "ok");
  }
}

TEST(CanonicalJson, WritesTheEscapesAndRefusesNonAscii) {
  qelvo::json::Value v = qelvo::json::Value::object();
  // The keys go in as b, a, B and come out as B, a, b: the order is by byte value, where B is 0x42
  // and a is 0x61.
  v.set("b", qelvo::json::Value::string(std::string("q\"s\\/\b\t\n\f\r\x01\x1f\x7f", 13)));
  v.set("a", qelvo::json::Value::number(std::uint64_t{0}));
  // The empty Value at the end of the array is written as null.
  v.set("B", qelvo::json::Value::array().push(qelvo::json::Value::boolean(true)).push({}));
  auto out = write_content_canonical_json(v);
  ASSERT_TRUE(out);
  // Quote, backslash and control bytes are escaped, five of them with a short form and 0x01 and
  // 0x1f with four hex digits. The solidus and 0x7f go out as they are.
  EXPECT_EQ(out.value(),
            "{\"B\":[true,null],\"a\":0,\"b\":\"q\\\"s\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"}");
  // Non-ASCII text is refused, not escaped: the two bytes c3 a9 make the whole write fail.
  auto bad = write_content_canonical_json(qelvo::json::Value::string("caf\xc3\xa9"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ContentV2ErrorKind::NotCanonical);
}

// The signature and the digest cover bytes, so a second spelling of the same content would be a
// second release. The cases vary blanks, key order, escapes and line ends, and each must give the
// one error for the form.
TEST(ReleaseManifest, NonCanonicalBytesAreRefused) {
  const std::string kNotCanonical =
      "launcher content v2 manifest is not canonical sorted ASCII JSON plus one LF";
  const std::string canonical = manifest_bytes(valid_manifest());
  nlohmann::ordered_json declared;  // schemaVersion first, then the rest
  declared["schemaVersion"] = 2;
  const json full = valid_manifest();
  // The loop assigns schemaVersion a second time, which leaves it in first place in an
  // ordered_json; the other keys follow in sorted order. The position of that one key is the
  // difference from the canonical form.
  for (const auto& [key, value] : full.items()) declared[key] = value;
  const std::string body = canonical.substr(0, canonical.size() - 1);
  std::string escaped_letter = canonical;
  // The escape stands for the letter p, so the parsed value is unchanged and the bytes alone
  // differ. The 12 characters replaced are the word with its two quotes.
  escaped_letter.replace(escaped_letter.find("\"production\""), 12, "\"\\u0070roduction\"");
  std::string escaped_solidus = canonical;
  // Here the value changes as well, from group-a to group/a, and the answer is still the error for
  // the form.
  escaped_solidus.replace(escaped_solidus.find("group-a"), 7, "group\\/a");
  json with_null = valid_manifest();
  // An absent list has to be left out, not written as null. The answer is the error for the form
  // and not the one for a schema 2 manifest with updates.
  with_null["directGamePakUpdates"] = nullptr;
  std::string blank = canonical;
  // The 11 characters are the key with its quotes and colon; the replacement adds one blank behind
  // them.
  blank.replace(blank.find("\"sequence\":"), 11, "\"sequence\": ");
  // Among the line ends, `body` has no LF, one case has two and one has CR LF; the manifest must
  // end in exactly one LF.
  const std::string cases[] = {
      valid_manifest().dump(2) + "\n",
      declared.dump() + "\n",
      body,
      canonical + "\n",
      body + "\r\n",
      escaped_solidus,
      escaped_letter,
      manifest_bytes(with_null),
      blank,
  };
  for (const auto& c : cases) EXPECT_EQ(verify_bytes(c), kNotCanonical) << c.substr(0, 80);

  // A non-ASCII byte is refused before the JSON is read.
  std::string non_ascii = canonical;
  non_ascii.replace(non_ascii.find("group-a"), 7, "group-\xc3\xa9");
  EXPECT_EQ(verify_bytes(non_ascii), kNotCanonical);
}

// The rules in the order they are checked: each fixture breaks one rule (and, where noted, a later
// one too, which must not be the one reported).
struct RuleCase {
  const char* name;
  // Changes a valid manifest in place. It is null for a rule that an edit of the manifest alone
  // cannot reach, and the loop over the cases skips such an entry.
  std::function<void(json&)> edit;
  std::string error;
  // Starts from the schema 4 manifest, which already has one direct update, instead of the schema
  // 2 one.
  bool v4 = false;
};

// Begins the error texts expected below, except the one for a direct update declaration, which has
// no prefix.
const std::string P = "launcher content v2 ";

// An edit has to keep the rules that come before the one it breaks, or an earlier error hides it.
// Some edits therefore change two places at once, such as the size in both the final file and its
// blob. The entries that break two rules pin the order: they fail when the checks are moved.
std::vector<RuleCase> rule_cases() {
  // The return type is spelled out because a deduced one would be a plain json, and the edits
  // would go to a copy.
  const auto artifact = [](json& m, const char* id) -> json& {
    for (auto& a : m["artifacts"]) {
      if (a["artifactId"] == id) return a;
    }
    // A mistyped id ends the test with an exception instead of leaving the manifest as it was.
    throw std::runtime_error("no artifact");
  };
  return {
      {"schema 3",
       [](json& m) {
         // The floor moves along with the version, so it is the version itself that is refused and
         // not a difference between the two.
         m["schemaVersion"] = 3;
         m["launcherProtocolFloor"] = 3;
       },
       P + "manifest protocol identity is unsupported"},
      {"floor differs", [](json& m) { m["launcherProtocolFloor"] = 4; },
       P + "manifest protocol identity is unsupported"},
      {"product", [](json& m) { m["product"] = "qelvo-r208023-client"; },
       P + "manifest protocol identity is unsupported"},
      {"channel", [](json& m) { m["channel"] = "staging"; },
       P + "manifest protocol identity is unsupported"},
      {"schema 4 without updates",
       [](json& m) {
         // Schema 4 goes with a direct update list and schema 2 goes without one. This manifest
         // has the higher version and no list.
         m["schemaVersion"] = 4;
         m["launcherProtocolFloor"] = 4;
       },
       P + "manifest protocol identity is unsupported"},
      {"schema 2 with updates",
       [](json& m) {
         // The reverse: the list stays in place while both numbers go down to 2.
         m["schemaVersion"] = 2;
         m["launcherProtocolFloor"] = 2;
       },
       P + "manifest protocol identity is unsupported", true},
      {"sequence 0 (and a bad timestamp)",
       [](json& m) {
         // The sequence is checked before the timestamps, so the `x` is not what gets reported.
         m["sequence"] = 0;
         m["issuedAt"] = "x";
       },
       P + "sequence must be positive"},
      {"29 February", [](json& m) { m["issuedAt"] = "2025-02-29T00:00:00Z"; },
       P + "timestamp is invalid"},
      {"fraction", [](json& m) { m["issuedAt"] = "2026-01-01T00:00:00.5Z"; },
       P + "timestamp is invalid"},
      {"offset", [](json& m) { m["expiresAt"] = "2027-01-01T00:00:00+00:00"; },
       P + "timestamp is invalid"},
      {"lower-case z", [](json& m) { m["expiresAt"] = "2027-01-01T00:00:00z"; },
       P + "timestamp is invalid"},
      {"hour 24", [](json& m) { m["expiresAt"] = "2027-01-01T24:00:00Z"; },
       P + "timestamp is invalid"},
      {"empty window", [](json& m) { m["expiresAt"] = m["issuedAt"]; },
       P + "validity window is invalid"},
      {"baseline differs (and a bad identifier)",
       [](json& m) {
         // A size of 1 differs from the catalog. The upper-case release id would fail too, but
         // identifiers are looked at after the baseline.
         m["baseline"]["targets"][0]["size"] = 1;
         m["contentReleaseId"] = "X";
       },
       P + "baseline does not equal the compiled r208022 catalog"},
      {"baseline target order",
       [](json& m) { std::swap(m["baseline"]["targets"][0], m["baseline"]["targets"][1]); },
       P + "baseline does not equal the compiled r208022 catalog"},
      {"release id upper case", [](json& m) { m["contentReleaseId"] = "Release"; },
       P + "identifier is invalid"},
      {"release id 129", [](json& m) { m["contentReleaseId"] = std::string(129, 'a'); },
       P + "identifier is invalid"},
      {"group leading dot", [](json& m) { m["transactionGroup"] = ".group"; },
       P + "identifier is invalid"},
      {"login 65", [](json& m) { m["compatibilityEpoch"]["login"] = std::string(65, '1'); },
       P + "identifier is invalid"},
      {"game empty", [](json& m) { m["compatibilityEpoch"]["game"] = ""; },
       P + "identifier is invalid"},
      {"game underscore", [](json& m) { m["compatibilityEpoch"]["game"] = "game_5"; },
       P + "identifier is invalid"},
      {"3 artifacts", [](json& m) { m["artifacts"].erase(0); }, P + "must contain 4..=8 artifacts"},
      {"9 artifacts",
       [](json& m) {
         // Four artifacts and five more make nine. The new ones also repeat the cry-system target
         // for Windows; the count is reported first.
         for (int i = 0; i < 5; ++i) {
           m["artifacts"].push_back(
               full_artifact("z" + std::to_string(i), "cry-system", "windows", "extra"));
         }
       },
       P + "must contain 4..=8 artifacts"},
      {"ids descending", [](json& m) { std::swap(m["artifacts"][0], m["artifacts"][1]); },
       P + "artifact IDs must be unique and sorted"},
      {"id twice", [](json& m) { m["artifacts"][1]["artifactId"] = "client-compact"; },
       P + "artifact IDs must be unique and sorted"},
      {"no game-pak in the catalog", nullptr, P + "controlled baseline has no game_pak"},
      {"artifact id starts with a hyphen", [](json& m) { m["artifacts"][0]["artifactId"] = "-a"; },
       P + "identifier is invalid"},
      {"artifact id with upper case",
       [&](json& m) { artifact(m, "cry-system")["artifactId"] = "cry-systeM"; },
       P + "identifier is invalid"},
      {"final size 0", [&](json& m) { artifact(m, "cry-system")["final"]["size"] = 0; },
       P + "file identity size must be positive"},
      {"blob size 0",
       [&](json& m) { artifact(m, "game-pak")["representation"]["blob"]["size"] = 0; },
       P + "file identity size must be positive"},
      {"duplicate platform target",
       [](json& m) {
         // Index 3 lies between cry-system and game-pak, which keeps the ids sorted. The
         // cry-system artifact already serves Windows, so the added one is a second artifact for
         // the same target there.
         m["artifacts"].insert(m["artifacts"].begin() + 3,
                               full_artifact("cry-system-win", "cry-system", "windows", "s"));
       },
       P + "has a duplicate target for a platform"},
      {"sqlite for cry-system", [&](json& m) { artifact(m, "cry-system")["validator"] = "sqlite"; },
       P + "target validator is invalid"},
      {"sha256 for client-compact",
       [&](json& m) { artifact(m, "client-compact")["validator"] = "sha256"; },
       P + "target validator is invalid"},
      {"game-pak full",
       [&](json& m) {
         auto& a = artifact(m, "game-pak");
         // With the blob equal to the final file this would be a proper full representation; it is
         // refused because game-pak has to be sparse.
         a["representation"] = {{"kind", "full"}, {"blob", a["final"]}};
       },
       P + "target representation is invalid"},
      {"cry-system sparse",
       [&](json& m) {
         auto& a = artifact(m, "cry-system");
         // The base is not the catalog's game-pak either, but the kind is refused for this target
         // before the base is compared.
         a["representation"] = {
             {"kind", "sparse-v1"}, {"base", identity("b")}, {"blob", identity("c")}};
       },
       P + "target representation is invalid"},
      {"sparse base size 0",
       [&](json& m) { artifact(m, "game-pak")["representation"]["base"]["size"] = 0; },
       P + "file identity size must be positive"},
      {"sparse base differs",
       [&](json& m) { artifact(m, "game-pak")["representation"]["base"] = identity("other"); },
       P + "sparse base does not equal the controlled game_pak"},
      {"sparse blob too large",
       [&](json& m) { artifact(m, "game-pak")["representation"]["blob"]["size"] = 1074790425ULL; },
       P + "representation exceeds its size limit"},
      {"full final too large",
       [&](json& m) {
         // 1073741825 is one byte more than 1 GiB. Final file and blob get the same size, so the
         // rule that they are equal still holds and the limit is what fails.
         auto& a = artifact(m, "cry-system");
         a["final"]["size"] = 1073741825ULL;
         a["representation"]["blob"]["size"] = 1073741825ULL;
       },
       P + "representation exceeds its size limit"},
      {"full blob differs",
       [&](json& m) { artifact(m, "cry-system")["representation"]["blob"] = identity("other"); },
       P + "full representation does not equal its final identity"},
      {"full blob size differs",
       [&](json& m) { artifact(m, "cry-system")["representation"]["blob"]["size"] = 1; },
       P + "full representation does not equal its final identity"},
      {"digest with two sizes",
       [&](json& m) {
         auto& a = artifact(m, "cry-system");
         // The digest of `compact v7` is already in the manifest with 10 bytes, and cry-system now
         // claims it with 99. Final file and blob change together to stay equal, so the conflict
         // between the two artifacts is what remains.
         json other = identity("compact v7");
         other["size"] = 99;
         a["final"] = other;
         a["representation"]["blob"] = other;
       },
       P + "repeats a blob digest with conflicting sizes"},
      {"schema 3 and sequence 0",
       [](json& m) {
         // Version and sequence are both wrong. A manifest of another protocol is refused before
         // its other values are judged.
         m["schemaVersion"] = 3;
         m["launcherProtocolFloor"] = 3;
         m["sequence"] = 0;
       },
       P + "manifest protocol identity is unsupported"},
      {"3 artifacts and a bad release id",
       [](json& m) {
         // The release id is checked before the artifacts are counted, so the empty id is reported
         // although three artifacts are too few.
         m["artifacts"].erase(0);
         m["contentReleaseId"] = "";
       },
       P + "identifier is invalid"},
      {"ids descending and a wrong validator",
       [](json& m) {
         // After the swap the first two ids descend, and artifact 2, cry-system, has the wrong
         // validator. The order is reported first.
         std::swap(m["artifacts"][0], m["artifacts"][1]);
         m["artifacts"][2]["validator"] = "sqlite";
       },
       P + "artifact IDs must be unique and sorted"},
      {"wrong validator and wrong representation",
       [&](json& m) {
         // A full representation would be wrong for game-pak too, but the validator is looked at
         // before the representation.
         auto& a = artifact(m, "game-pak");
         a["validator"] = "sqlite";
         a["representation"] = {{"kind", "full"}, {"blob", a["final"]}};
       },
       P + "target validator is invalid"},
      {"direct updates before completeness",
       [](json& m) {
         // With Windows artifacts alone the Linux set is incomplete. The direct update from
         // sequence 0 is reported before that.
         for (auto& a : m["artifacts"]) a["platform"] = "windows";
         m["directGamePakUpdates"][0]["fromSequence"] = 0;
       },
       "invalid direct game archive update declaration", true},
      {"windows only",
       [](json& m) {
         // The four artifacts of the valid manifest serve both platforms, so narrowing them to one
         // leaves the other without targets. A manifest has to be complete for both, whichever
         // client reads it.
         for (auto& a : m["artifacts"]) a["platform"] = "windows";
       },
       P + "LinuxProton target set is incomplete"},
      {"linux only",
       [](json& m) {
         for (auto& a : m["artifacts"]) a["platform"] = "linux-proton";
       },
       P + "Windows target set is incomplete"},
  };
}

TEST(ReleaseManifest, EachRuleReportsItsError) {
  for (const auto& c : rule_cases()) {
    // The entry without an edit stands for a rule that needs another catalog; the next test covers
    // it.
    if (!c.edit) continue;
    json m = c.v4 ? valid_manifest_v4() : valid_manifest();
    c.edit(m);
    // The whole text has to match, which is how the order of two broken rules can be told.
    EXPECT_EQ(verify_text(m), c.error) << c.name;
  }
}

TEST(ReleaseManifest, ACatalogWithoutOrWithTwoGamePaksHasNoControlledGamePak) {
  for (int variant = 0; variant < 2; ++variant) {
    // Variant 0 removes target 3, the game-pak, and variant 1 lists it twice. In both there is no
    // single archive that a sparse base could be compared with.
    json catalog = testing::catalog_json();
    if (variant == 0) {
      catalog["targets"].erase(3);
    } else {
      catalog["targets"].push_back(catalog["targets"][3]);
    }
    json m = valid_manifest();
    // Manifest and catalog must carry the same change, or the baseline comparison fails first and
    // the rule under test is not reached.
    m["baseline"] = catalog;
    const std::string bytes = manifest_bytes(m);
    auto r =
        verify_content_manifest(testing::content_keys().trust_key, bytes,
                                testing::quick_sign(testing::content_keys(), bytes), std::nullopt,
                                ClientPlatform::Windows, testing::catalog_text_of(catalog));
    EXPECT_EQ(text_of(r), P + "controlled baseline has no game_pak");
  }
}

// A lone brace is not complete JSON, so the catalog cannot be read although the manifest and its
// signature are good. The text after the colon gives the cause and is not compared.
TEST(ReleaseManifest, AnUnreadableCatalogFailsVerification) {
  const std::string bytes = manifest_bytes(valid_manifest());
  auto r = verify_content_manifest(testing::content_keys().trust_key, bytes,
                                   testing::quick_sign(testing::content_keys(), bytes),
                                   std::nullopt, ClientPlatform::Windows, "{");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentV2ErrorKind::BaselineLoadFailed);
  EXPECT_TRUE(r.error().text().starts_with(P + "controlled baseline could not be loaded: "));
}

// The window includes issuedAt and excludes expiresAt: the last millisecond of 2026 is valid, and
// the first instant of 2027 is expired.
TEST(ReleaseManifest, ValidityWindowBoundaries) {
  const json m = valid_manifest();
  EXPECT_EQ(verify_text(m, testing::utc("2025-12-31T23:59:59Z")), P + "manifest is not valid yet");
  // 23:59:59.999 still lies before the window. A clock rounded up to whole seconds would pass here
  // and would expire a millisecond early at the other end.
  EXPECT_EQ(verify_text(m, testing::utc("2026-01-01T00:00:00Z") - std::chrono::milliseconds(1)),
            P + "manifest is not valid yet");
  EXPECT_EQ(verify_text(m, testing::utc("2026-01-01T00:00:00Z")), "ok");
  EXPECT_EQ(verify_text(m, testing::utc("2027-01-01T00:00:00Z") - std::chrono::milliseconds(1)),
            "ok");
  EXPECT_EQ(verify_text(m, testing::utc("2027-01-01T00:00:00Z")), P + "manifest has expired");
  EXPECT_EQ(verify_text(m, testing::utc("2030-01-01T00:00:00Z")), P + "manifest has expired");
  EXPECT_EQ(verify_text(m), "ok");  // without a clock an expired manifest verifies
  // The window's form is still checked without a clock, and before the clock with one.
  json empty = valid_manifest();
  empty["expiresAt"] = empty["issuedAt"];
  EXPECT_EQ(verify_text(empty, testing::utc("2030-01-01T00:00:00Z")),
            P + "validity window is invalid");
}

TEST(ReleaseManifest, JsonReadingErrorsCarryTheReadersMessage) {
  // Strips the prefix that announces a reader's error. If the prefix is missing, the whole text
  // comes back, so the check fails and prints the unexpected error.
  const auto json_error = [](const json& m) {
    const std::string t = verify_text(m);
    return t.starts_with(P + "JSON is invalid: ") ? t.substr((P + "JSON is invalid: ").size()) : t;
  };
  json extra = valid_manifest();
  extra["notes"] = "x";
  EXPECT_TRUE(json_error(extra).starts_with(
      "unknown field `notes`, expected one of `schemaVersion`, `product`, "))
      << json_error(extra);
  // The reader adds the place of the error. The document is a single line, so the line is 1; the
  // column is left open.
  EXPECT_NE(json_error(extra).find(" at line 1 column "), std::string::npos);

  json cased = valid_manifest();
  // Field names are matched by case. `Sequence` sorts before the lower-case keys, so it is read
  // first and refused before the lack of `sequence` is noticed.
  cased["Sequence"] = cased["sequence"];
  cased.erase("sequence");
  EXPECT_TRUE(json_error(cased).starts_with("unknown field `Sequence`")) << json_error(cased);

  json missing = valid_manifest();
  missing.erase("transactionGroup");
  EXPECT_TRUE(json_error(missing).starts_with("missing field `transactionGroup`"))
      << json_error(missing);

  json upper = valid_manifest();
  std::string digest = upper["artifacts"][0]["final"]["sha256"];
  // Digests are lower-case hex. One upper-case digit fails while reading, before the final file is
  // compared with its blob.
  digest[3] = 'A';
  upper["artifacts"][0]["final"]["sha256"] = digest;
  EXPECT_TRUE(json_error(upper).starts_with("launcher content v2 SHA-256 is invalid at line 1"))
      << json_error(upper);

  json variant = valid_manifest();
  // An unknown validator is an error of reading, while a known one on the wrong target is a rule
  // error with its own text.
  variant["artifacts"][0]["validator"] = "md5";
  EXPECT_TRUE(
      json_error(variant).starts_with("unknown variant `md5`, expected `sha256` or `sqlite`"))
      << json_error(variant);

  json negative = valid_manifest();
  // Two wordings are accepted: -1 may count as a value out of range or as another type.
  negative["sequence"] = -1;
  EXPECT_TRUE(json_error(negative).starts_with("invalid value: integer `-1`, expected u64") ||
              json_error(negative).starts_with("invalid type"))
      << json_error(negative);

  json wide = valid_manifest();
  // 4294967296 is 2^32, one more than the largest u32, so reading fails before the protocol
  // identity is looked at.
  wide["schemaVersion"] = 4294967296ULL;
  EXPECT_TRUE(json_error(wide).starts_with("invalid value: integer `4294967296`, expected u32"))
      << json_error(wide);

  json rep_extra = valid_manifest();
  // The fields allowed depend on the kind: `base` belongs to sparse-v1, and artifact 0 is full.
  rep_extra["artifacts"][0]["representation"]["base"] = identity("x");
  EXPECT_TRUE(json_error(rep_extra).starts_with("unknown field `base`")) << json_error(rep_extra);

  const std::string bytes = manifest_bytes(valid_manifest());
  std::string duplicate = bytes;
  // A json value holds a key once, so the second `channel` is put into the bytes, right behind the
  // opening brace.
  duplicate.insert(1, "\"channel\":\"production\",");
  EXPECT_TRUE(verify_bytes(duplicate).starts_with(P + "JSON is invalid: duplicate field `channel`"))
      << verify_bytes(duplicate);
  // A cut-off object may be refused by the reader or by the check of the form; both answers are
  // accepted.
  EXPECT_TRUE(verify_bytes("{\"a\":\n").starts_with(P + "JSON is invalid: ") ||
              verify_bytes("{\"a\":\n") ==
                  P + "manifest is not canonical sorted ASCII JSON plus one LF");
}

TEST(ReleaseManifest, TheArrayFormOfTheRecordIsRejected) {
  // The values without their names, in a fixed order. A reader that filled a record by position
  // could take this for a manifest, so it has to be refused; which of the two errors it gives is
  // left open.
  nlohmann::json as_array = json::array();
  const json m = valid_manifest();
  for (const char* key : {"schemaVersion", "product", "channel", "sequence", "issuedAt",
                          "expiresAt", "launcherProtocolFloor", "baseline", "contentReleaseId",
                          "compatibilityEpoch", "transactionGroup", "artifacts"}) {
    as_array.push_back(m[key]);
  }
  const std::string t = verify_text(as_array);
  EXPECT_TRUE(t == P + "manifest is not canonical sorted ASCII JSON plus one LF" ||
              t.starts_with(P + "JSON is invalid: "))
      << t;
}

TEST(ReleaseManifest, EnvelopeFailuresComeBeforeTheManifestIsRead) {
  const std::string bytes = valid_manifest().dump(2) + "\n";  // not canonical either
  // The signature comes from another key and the text is indented. The error about the key shows
  // that the signature is checked before the form.
  auto r = verify_content_manifest(testing::content_keys().trust_key, bytes,
                                   testing::quick_sign(testing::other_keys(), bytes), std::nullopt,
                                   ClientPlatform::Windows, testing::catalog_text());
  EXPECT_EQ(text_of(r),
            P + "Minisign verification failed: The signature was created with a different key than "
                "the one provided");
}

TEST(ReleaseManifest, SelectionFollowsThePlatformAndTargetOrder) {
  json m = valid_manifest();
  // Split cry-system into a Windows and a Linux artifact, listed before the others.
  json& artifacts = m["artifacts"];
  // Index 2 is cry-system, which serves both platforms. Two artifacts for one platform each take
  // its place.
  artifacts.erase(2);
  // `sys lin` has 7 bytes and `sys win!` has 8; the check of the selected sizes below relies on
  // this difference of one.
  artifacts.push_back(full_artifact("a-cry-system-linux", "cry-system", "linux-proton", "sys lin"));
  artifacts.push_back(full_artifact("a-cry-system-win", "cry-system", "windows", "sys win!"));
  // The new ids begin with `a-` but were added at the end, so without sorting the rule on id order
  // would refuse the manifest.
  std::sort(artifacts.begin(), artifacts.end(),
            [](const json& a, const json& b) { return a["artifactId"] < b["artifactId"]; });
  auto win = testing::verify_json(m, std::nullopt, ClientPlatform::Windows);
  auto lin = testing::verify_json(m, std::nullopt, ClientPlatform::LinuxProton);
  ASSERT_TRUE(win) << win.error().text();
  ASSERT_TRUE(lin) << lin.error().text();
  for (const auto* r : {&win.value(), &lin.value()}) {
    ASSERT_EQ(r->artifacts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r->artifacts[i].targetId, kTargetIds[i]);
  }
  // Index 2 is the place of cry-system among the targets, although its artifacts stand at the
  // front of the manifest by id.
  EXPECT_EQ(win->artifacts[2].artifactId, "a-cry-system-win");
  EXPECT_EQ(lin->artifacts[2].artifactId, "a-cry-system-linux");
  EXPECT_EQ(win->selectedBlobBytes, lin->selectedBlobBytes + 1);
  EXPECT_EQ(lin->platform, ClientPlatform::LinuxProton);
  // Both releases come from the same manifest, yet they do not count as the same, since platform
  // and selection differ.
  EXPECT_FALSE(same_verified_release(win.value(), lin.value()));
  EXPECT_TRUE(same_verified_release(win.value(), win.value()));
}

TEST(ReleaseManifest, SizeLimitsAreInclusive) {
  json m = valid_manifest();
  // The sizes are one byte below those refused in rule_cases: 1073741824 for a full file and
  // 1074790424 for a sparse blob. They are merely declared, since verification does not need the
  // blobs themselves.
  for (auto& a : m["artifacts"]) {
    if (a["artifactId"] == "cry-system") {
      a["final"]["size"] = 1073741824ULL;
      a["representation"]["blob"]["size"] = 1073741824ULL;
    }
    if (a["artifactId"] == "game-pak") a["representation"]["blob"]["size"] = 1074790424ULL;
  }
  EXPECT_EQ(verify_text(m), "ok");
}

TEST(ReleaseManifest, SharedBlobsAndPrefixIdsAreAllowed) {
  json m = valid_manifest();
  // A Linux-only render library with the same blob as the Windows one, and ids that are prefixes.
  for (auto& a : m["artifacts"]) {
    // Narrowed to Windows, so that the Linux artifact added below is not a duplicate of the
    // target.
    if (a["artifactId"] == "cry-render-d3d10") a["platform"] = "windows";
  }
  // The same content gives the same digest with the same size; a repeated digest is refused when
  // the sizes differ.
  m["artifacts"].push_back(
      full_artifact("cry-render-d3d10x", "cry-render-d3d10", "linux-proton", "render v7"));
  // A prefix sorts before the longer id, so cry-render-d3d10 comes before cry-render-d3d10x.
  std::sort(m["artifacts"].begin(), m["artifacts"].end(),
            [](const json& a, const json& b) { return a["artifactId"] < b["artifactId"]; });
  EXPECT_EQ(verify_text(m), "ok");
}

TEST(DirectGamePakUpdates, AValidListIsKeptInDocumentOrder) {
  // The manifest has sequence 9 and one update, from sequence 1. The sources have to ascend and
  // lie between 0 and the manifest's own sequence, both excluded, so an update from 3 fits behind
  // it.
  json m = valid_manifest_v4(9);
  m["directGamePakUpdates"].push_back({{"artifactId", "game-pak"},
                                       {"fromSequence", 3},
                                       {"kind", "sparse-v1"},
                                       {"base", identity("game pak v3")},
                                       {"blob", identity("direct blob 3 to 9")}});
  auto r = testing::verify_json(m);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->directGamePakUpdates.size(), 2u);
  EXPECT_EQ(r->directGamePakUpdates[0].fromSequence, 1u);
  EXPECT_EQ(r->directGamePakUpdates[1].fromSequence, 3u);
  EXPECT_EQ(r->directGamePakUpdates[1].base, testing::file_identity("game pak v3"));
}

TEST(DirectGamePakUpdates, EachRuleReportsItsError) {
  const std::string invalid = "invalid direct game archive update declaration";
  // Builds an entry from two texts, whose identities become its base and its blob.
  const auto entry = [](const char* id, std::uint64_t from, const std::string& base,
                        const std::string& blob) {
    return json{{"artifactId", id},
                {"fromSequence", from},
                {"kind", "sparse-v1"},
                {"base", identity(base)},
                {"blob", identity(blob)}};
  };
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"empty", [](json& m) { m["directGamePakUpdates"] = json::array(); }, invalid},
      {"nine",
       [&](json& m) {
         m["directGamePakUpdates"] = json::array();
         for (int i = 1; i <= 9; ++i) {
           m["directGamePakUpdates"].push_back(
               entry("game-pak", i, "base " + std::to_string(i), "blob " + std::to_string(i)));
         }
         // The sources run from 1 to 9 and the valid manifest has sequence 7, so it is raised to
         // 20 to keep the sources below it. Bases and blobs are distinct as well, which leaves the
         // count as the reason for the refusal.
         m["sequence"] = 20;
       },
       invalid},
      {"unknown artifact", [&](json& m) { m["directGamePakUpdates"][0]["artifactId"] = "nope"; },
       invalid},
      {"not a game-pak artifact",
       [&](json& m) { m["directGamePakUpdates"][0]["artifactId"] = "cry-system"; }, invalid},
      {"from 0", [&](json& m) { m["directGamePakUpdates"][0]["fromSequence"] = 0; }, invalid},
      {"from = sequence", [&](json& m) { m["directGamePakUpdates"][0]["fromSequence"] = 7; },
       invalid},
      {"out of order",
       [&](json& m) {
         // The sources become 2 and then 1. Base and blob are new, so the order is what fails.
         m["directGamePakUpdates"].push_back(entry("game-pak", 1, "base b", "blob b"));
         m["directGamePakUpdates"][0]["fromSequence"] = 2;
       },
       invalid},
      {"base is the pristine game archive",
       [&](json& m) { m["directGamePakUpdates"][0]["base"] = identity("pristine game-pak"); },
       invalid},
      {"base is the final game archive",
       [&](json& m) { m["directGamePakUpdates"][0]["base"] = identity("game pak v7"); }, invalid},
      {"same base twice",
       [&](json& m) {
         // Source 2 follows source 1 and the blob is new, but the base is the one that the first
         // entry already uses.
         m["directGamePakUpdates"].push_back(entry("game-pak", 2, "game pak v1", "blob b"));
       },
       invalid},
      {"blob of the artifact with another base",
       [&](json& m) { m["directGamePakUpdates"][0]["blob"] = identity("sparse blob v7"); },
       invalid},
      {"base size 0", [&](json& m) { m["directGamePakUpdates"][0]["base"]["size"] = 0; },
       P + "file identity size must be positive"},
      {"blob too large",
       [&](json& m) { m["directGamePakUpdates"][0]["blob"]["size"] = 1074790425ULL; },
       P + "representation exceeds its size limit"},
      {"base digest known with another size",
       [&](json& m) {
         json id = identity("compact v7");
         // `compact v7` is 10 bytes long and its digest stands in the artifact list with that
         // size, so 5 contradicts it.
         id["size"] = 5;
         m["directGamePakUpdates"][0]["base"] = id;
       },
       P + "repeats a blob digest with conflicting sizes"},
      {"kind full", [&](json& m) { m["directGamePakUpdates"][0]["kind"] = "full"; }, "JSON"},
  };
  for (const auto& c : cases) {
    json m = valid_manifest_v4();
    c.edit(m);
    const std::string t = verify_text(m);
    // `JSON` marks a case that is checked by the beginning of its text, since the reader's message
    // goes on behind it.
    if (c.error == "JSON") {
      EXPECT_TRUE(t.starts_with(P + "JSON is invalid: unknown variant `full`")) << c.name << t;
    } else {
      EXPECT_EQ(t, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace qelvo::content_v2
