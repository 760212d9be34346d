// Fuzzes the trust key reader and the signature envelope stage: the input is used as a public key
// text, and as the signature of a fixed manifest (also as a legacy-free Minisign signature decode).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_keys.hpp"
#include "launcher-core/content_v2/minisign.hpp"
#include "launcher-core/content_v2/signature_envelope.hpp"
#include "launcher-core/content_v2/signed_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& keys = fuzz::fuzz_keys();

  auto key = content_v2::load_content_trust_key(input);
  if (key) (void)key->keySha256.size();
  (void)content_v2::split_signed_lines(input, 4);

  static const std::string manifest = "{}\n";
  auto envelope = content_v2::verify_signature_envelope(keys.trust_key, manifest, input);
  if (!envelope) (void)envelope.error().text();

  auto decoded = minisign::decode_signature(input);
  if (decoded) (void)minisign::verify(keys.trust_key.publicKey, manifest, decoded.value(), true);
  return 0;
}
