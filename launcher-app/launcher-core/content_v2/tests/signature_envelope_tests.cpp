// The trust key text and the signed envelope: real minisign keys and signatures, and the envelope
// shapes and sizes the verification refuses.
#include <gtest/gtest.h>

#include "launcher-core/content_v2/signature_envelope.hpp"
#include "launcher-core/content_v2/signed_lines.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "support.hpp"

namespace qelvo::content_v2 {
namespace {

using testing::content_keys;
using testing::other_keys;

// The tests compare whole error texts, so this shared prefix lets each case spell out only the
// message that sets it apart.
std::string minisign_failed(std::string_view message) {
  return "launcher content v2 Minisign verification failed: " + std::string(message);
}

// Folds the result into one string, so a single comparison checks both the outcome and the exact
// reason for a refusal. The trust key is that of content_keys(), so a signature from other_keys()
// must fail here.
std::string envelope_error(std::string_view manifest, std::string_view signature) {
  auto r = verify_signature_envelope(content_keys().trust_key, manifest, signature);
  return r ? std::string("ok") : r.error().text();
}

// Shape errors carry these two fixed texts, while a well-shaped envelope whose contents fail gets
// a minisign_failed() text. The difference shows which stage refused the input.
const std::string kInvalidEnvelope = "launcher content v2 signature envelope is invalid";
const std::string kInvalidKey = "launcher content v2 public key envelope is invalid";

TEST(SplitSignedLines, AcceptsExactlyOneFinalLfAndTheCount) {
  // The empty middle line counts as a line, so the three LFs give exactly three lines.
  auto lines = split_signed_lines("a\n\nc\n", 3);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0], "a");
  EXPECT_EQ((*lines)[1], "");
  EXPECT_EQ((*lines)[2], "c");
  EXPECT_FALSE(split_signed_lines("", 1));
  EXPECT_FALSE(split_signed_lines("a\r\nb\n", 2));
  // The explicit length of 5 keeps the NUL in the view. Built from the bare literal, the view
  // would end after "a" and test a missing final LF instead.
  EXPECT_FALSE(split_signed_lines(std::string_view("a\0\nb\n", 5), 2));
  EXPECT_FALSE(split_signed_lines("a\nb", 2));
  // The last LF ends a third, empty line, so a count of 2 no longer matches.
  EXPECT_FALSE(split_signed_lines("a\nb\n\n", 2));
  EXPECT_FALSE(split_signed_lines("a\nb\n", 3));
  // A lone LF is one empty line, whereas the empty text above is no line at all.
  ASSERT_TRUE(split_signed_lines("\n", 1));
}

TEST(ContentTrustKey, LoadsAMinisignPublicKeyAndNamesItByItsDigest) {
  const auto& keys = content_keys();
  // The size is 55 comment bytes, 56 Base64 characters for 42 key bytes, and two LFs: 55 + 56 + 2
  // = 113.
  ASSERT_EQ(keys.public_text.size(), 113u);
  auto key = load_content_trust_key(keys.public_text);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey.key_id, keys.secret.key_id);
  EXPECT_EQ(key->publicKey.key, keys.secret.public_key);
  EXPECT_EQ(key->keySha256, testing::file_identity(keys.public_text).sha256);

  // Only the comment differs: another digest, the same key.
  std::string other_comment = keys.public_text;
  // Index 20 lies past the 19 bytes of "untrusted comment: ", so the required prefix survives. The
  // conditional picks a letter that differs from whatever stands there.
  other_comment[20] = other_comment[20] == 'm' ? 'M' : 'm';
  auto renamed = load_content_trust_key(other_comment);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->keySha256, key->keySha256);
  EXPECT_EQ(renamed->publicKey.key, key->publicKey.key);
#ifdef QELVO_TEST_HOOKS
  // A digest the crypto library fails leaves the key unloaded, with the verification's error.
  sha256::test_hooks::set_refuse_digests(true);
  auto unnamed = load_content_trust_key(keys.public_text);
  // Reset before the assertion, because a failed ASSERT_FALSE leaves the test at once and would
  // keep digests refused for later tests.
  sha256::test_hooks::set_refuse_digests(false);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(),
            "launcher content v2 Minisign verification failed: SHA-256 digest failed in the crypto "
            "library");
#endif
}

TEST(ContentTrustKey, RefusesMalformedKeyTexts) {
  const std::string text = content_keys().public_text;
  const std::size_t lf = text.find('\n');
  // The length leaves out both the LF at lf and the final one: with 113 bytes and lf at 55, line2
  // gets 113 - 55 - 2 = 56 characters.
  const std::string line1 = text.substr(0, lf), line2 = text.substr(lf + 1, text.size() - lf - 2);
  struct Case {
    std::string text;
    std::string error;
  };
  // All but the last two cases break the two-line ASCII shape. Those two keep it and fail on the
  // key data: cutting 4 of 56 characters still leaves whole Base64 groups, but only 39 bytes
  // instead of 42.
  const Case cases[] = {
      {line1 + "\n" + line2 + "\xc3\xa9\n", kInvalidKey},
      {line1 + "\r\n" + line2 + "\n", kInvalidKey},
      {line1 + "\n" + line2, kInvalidKey},
      {line1 + "\n" + line2 + "\n\n", kInvalidKey},
      {line1 + "\n" + line2 + "\nextra\n", kInvalidKey},
      {"untrusted comment:\n" + line2 + "\n", kInvalidKey},
      {"trusted comment: minisign public key\n" + line2 + "\n", kInvalidKey},
      {line1 + "\n\n", kInvalidKey},
      {line1 + "\n" + line2.substr(0, line2.size() - 4) + "\n",
       minisign_failed("Invalid encoding in minisign data")},
      {line1 + "\nWFgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       minisign_failed("This signature algorithm is not supported by this implementation")},
  };
  for (const auto& c : cases) {
    auto key = load_content_trust_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().text(), c.error) << c.text;
  }
  // The upper-case algorithm id is taken too.
  std::string upper = line2;
  // The edit below makes sense only if the id starts as "RW". Changing W to U alters just the
  // upper half of the second decoded byte, 0x64 to 0x44, so key id and key stay the same.
  ASSERT_EQ(upper.substr(0, 2), "RW");
  upper[1] = 'U';  // "RU..." decodes to "ED"
  EXPECT_TRUE(load_content_trust_key(line1 + "\n" + upper + "\n"));
}

// These tests sign by running the minisign program, so the verification is checked against its
// real output. The SignatureEnvelope tests sign through quick_sign instead.
class RealMinisign : public ::testing::Test {
 protected:
  const std::string manifest = testing::manifest_bytes(testing::valid_manifest());
};

TEST_F(RealMinisign, SignatureOfTheTrustKeyVerifies) {
  const std::string sig = testing::minisign_sign(content_keys(), manifest, "release 7");
  EXPECT_EQ(envelope_error(manifest, sig), "ok");
}

// The key and manifest are the right ones, so only the legacy algorithm can cause the refusal.
TEST_F(RealMinisign, LegacySignatureIsRefused) {
  const std::string sig = testing::minisign_sign(content_keys(), manifest, "release 7", true);
  EXPECT_EQ(envelope_error(manifest, sig), minisign_failed("Unexpected signature algorithm"));
}

// The second signature is wrong in two ways, by key and by algorithm. Expecting the key error for
// both fixes the order: the key is compared before the legacy algorithm is refused.
TEST_F(RealMinisign, AnotherKeyIsRefusedEvenWhenLegacy) {
  const std::string expected =
      minisign_failed("The signature was created with a different key than the one provided");
  EXPECT_EQ(envelope_error(manifest, testing::minisign_sign(other_keys(), manifest, "x")),
            expected);
  EXPECT_EQ(envelope_error(manifest, testing::minisign_sign(other_keys(), manifest, "x", true)),
            expected);
}

TEST_F(RealMinisign, AFlippedByteOfTheManifestOrTheTrustedCommentIsRefused) {
  const std::string sig = testing::minisign_sign(content_keys(), manifest, "release 7");
  std::string changed = manifest;
  // The compact JSON starts with {"artifacts", so index 10 is its final s, which becomes r. The
  // size stays the same and only the signed content differs.
  changed[10] ^= 0x01;
  EXPECT_EQ(envelope_error(changed, sig), minisign_failed("The signature verification failed"));
  std::string comment = sig;
  const std::size_t at = comment.find("release 7");
  ASSERT_NE(at, std::string::npos);
  // The envelope keeps its shape and the manifest its bytes, so this refusal shows that the
  // signature covers the trusted comment too.
  comment[at] = 'R';
  EXPECT_EQ(envelope_error(manifest, comment),
            minisign_failed("The signature verification failed"));
}

TEST(SignatureEnvelope, EmptyTrustedCommentIsAccepted) {
  const std::string manifest = "m\n";
  test_signer::SignOptions options;
  options.trusted_comment = "";
  const std::string sig = testing::quick_sign(content_keys(), manifest, options);
  // Confirms that the signer wrote the prefix with its trailing space. That space separates this
  // accepted envelope from the refused "trusted comment:" in MalformedEnvelopesAreInvalid.
  ASSERT_NE(sig.find("\ntrusted comment: \n"), std::string::npos);
  EXPECT_EQ(envelope_error(manifest, sig), "ok");
}

// An unknown id gets a different error from the legacy one, which is recognised but unexpected.
TEST(SignatureEnvelope, ForeignAlgorithmIdIsUnsupported) {
  test_signer::SignOptions options;
  options.algorithm = std::array<std::uint8_t, 2>{'X', 'X'};
  const std::string sig = testing::quick_sign(content_keys(), "m\n", options);
  EXPECT_EQ(envelope_error("m\n", sig),
            minisign_failed("This signature algorithm is not supported by this implementation"));
}

// The unusable signature would fail by itself, so a size error proves that the manifest size is
// checked first. Each limit is tried on both sides: 1048576 bytes pass on to the envelope check
// and 1048577 do not, likewise 16384 and 16385 for the signature.
TEST(SignatureEnvelope, SizeLimitsComeFirst) {
  const std::string bad_sig = "garbage";
  EXPECT_EQ(envelope_error("", bad_sig), "launcher content v2 manifest size is outside 1..=1 MiB");
  EXPECT_EQ(envelope_error(std::string(1048577, 'a'), bad_sig),
            "launcher content v2 manifest size is outside 1..=1 MiB");
  EXPECT_EQ(envelope_error(std::string(1048576, 'a'), bad_sig), kInvalidEnvelope);
  EXPECT_EQ(envelope_error("m\n", ""), "launcher content v2 signature size is outside 1..=16 KiB");
  EXPECT_EQ(envelope_error("m\n", std::string(16385, 'a')),
            "launcher content v2 signature size is outside 1..=16 KiB");
  EXPECT_EQ(envelope_error("m\n", std::string(16384, 'a')), kInvalidEnvelope);

  // A full-size manifest signed by the key passes.
  std::string big(1048576, 'a');
  big.back() = '\n';
  EXPECT_EQ(envelope_error(big, testing::quick_sign(content_keys(), big)), "ok");
}

TEST(SignatureEnvelope, MalformedEnvelopesAreInvalid) {
  const std::string manifest = "m\n";
  const std::string sig = testing::quick_sign(content_keys(), manifest);
  std::vector<std::string> lines;
  // Relies on the signature ending in LF: each find then succeeds, and pos finally equals
  // sig.size().
  for (std::size_t pos = 0; pos < sig.size();) {
    std::size_t lf = sig.find('\n', pos);
    lines.push_back(sig.substr(pos, lf - pos));
    pos = lf + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Puts the separator after every line, the last included, so joining the untouched lines with
  // "\n" gives back sig.
  const auto join = [](const std::vector<std::string>& ls, const std::string& sep) {
    std::string out;
    for (const auto& l : ls) out += l + sep;
    return out;
  };
  // Works on a copy, so each case departs from the valid envelope in one line only.
  const auto with_line = [&](std::size_t i, const std::string& text) {
    auto copy = lines;
    copy[i] = text;
    return join(copy, "\n");
  };
  // Each entry spoils one rule of the shape: line ends, NUL, non-ASCII text, the final LF, the
  // line count, a comment prefix or an empty signature line.
  const std::string invalid_cases[] = {
      join(lines, "\r\n"),
      sig.substr(0, 5) + std::string(1, '\0') + sig.substr(6),
      with_line(0, lines[0] + "\xe2\x80\x94"),
      sig.substr(0, sig.size() - 1),
      sig + "\n",
      sig + "extra\n",
      with_line(0, "untrusted comment:"),
      with_line(0, "comment: " + lines[0]),
      with_line(1, ""),
      with_line(2, "trusted comment:"),
      with_line(2, "Trusted comment: x"),
  };
  for (const auto& s : invalid_cases) EXPECT_EQ(envelope_error(manifest, s), kInvalidEnvelope) << s;
  // The shape is intact here, so the decoder refuses. The 74-byte signature takes 100 characters,
  // and 99 do not form whole Base64 groups.
  EXPECT_EQ(envelope_error(manifest, with_line(1, lines[1].substr(1))),
            minisign_failed("Invalid encoding in minisign data"));
  // Forty characters are whole groups but decode to 30 bytes, short of the 64 that this signature
  // needs.
  EXPECT_EQ(envelope_error(manifest, with_line(3, lines[3].substr(0, 40))),
            minisign_failed("Invalid encoding in minisign data"));
}

}  // namespace
}  // namespace qelvo::content_v2
