// RC4 against the published vectors of RFC 6229 (keystream at several offsets) and the classic
// plaintext/ciphertext examples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher-core/launch/rc4.hpp"

namespace qelvo::launch {
namespace {

std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Rc4, MatchesTheRfc6229Keystreams) {
  struct Vector {
    const char* key;
    std::size_t offset;
    const char* keystream;
  };
  const Vector vectors[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
      {"0102030405060708", 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
      {"641910833222772a", 0, "bbf609de9413172d07660cb680716926"},
      {"641910833222772a", 4096, "8170cc3ccd92a698621b939dd38fe7b9"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& v : vectors) {
    const auto key = bytes_of_hex(v.key);
    Rc4 cipher(key);
    std::vector<std::uint8_t> skipped(v.offset, 0);
    cipher.apply(skipped);
    std::vector<std::uint8_t> stream(16, 0);
    cipher.apply(stream);
    EXPECT_EQ(hex_of(stream), v.keystream) << v.key << " at " << v.offset;
  }
}

TEST(Rc4, EnciphersTheClassicExamplesAndDecipheringRestores) {
  const std::pair<std::string, std::string> examples[][1] = {
      {{"Key", "Plaintext"}}, {{"Wiki", "pedia"}}, {{"Secret", "Attack at dawn"}}};
  const char* expected[] = {"bbf316e8d940af0ad3", "1021bf0420", "45a01f645fc35b383552544b9bf5"};
  for (std::size_t n = 0; n < 3; ++n) {
    const auto& [key_text, plain] = examples[n][0];
    std::vector<std::uint8_t> key(key_text.begin(), key_text.end());
    std::vector<std::uint8_t> data(plain.begin(), plain.end());
    Rc4(key).apply(data);
    EXPECT_EQ(hex_of(data), expected[n]);
    Rc4(key).apply(data);
    EXPECT_EQ(std::string(data.begin(), data.end()), plain);
  }
}

TEST(Rc4, SplittingTheInputDoesNotChangeTheStream) {
  const auto key = bytes_of_hex("0102030405060708");
  std::vector<std::uint8_t> whole(100, 0x5a), parts(100, 0x5a);
  Rc4(key).apply(whole);
  Rc4 cipher(key);
  cipher.apply(std::span(parts).first(37));
  cipher.apply(std::span(parts).subspan(37));
  EXPECT_EQ(whole, parts);
}

}  // namespace
}  // namespace qelvo::launch
