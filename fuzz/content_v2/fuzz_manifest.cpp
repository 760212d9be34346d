// Fuzzes the release manifest reader and its rules: every input is signed in-process with the fuzz
// key, so verification goes past the envelope to the canonical form, the JSON reading and every
// release rule, for both client platforms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_keys.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/signature_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo;
  if (size == 0 || size > content_v2::kManifestSizeLimit) return 0;
  const std::string manifest(reinterpret_cast<const char*>(data), size);
  const auto& keys = fuzz::fuzz_keys();
  const std::string signature = test_signer::sign(keys.secret, manifest);
  for (auto platform : content_v2::kClientPlatforms) {
    auto r = content_v2::verify_content_manifest(keys.trust_key, manifest, signature, std::nullopt,
                                                 platform, fuzz::fuzz_catalog());
    if (r) {
      // A verified release is internally consistent.
      if (r->artifacts.size() != 4 || *r->manifestBytes != manifest) std::abort();
      for (std::size_t i = 0; i < 4; ++i) {
        if (r->artifacts[i].targetId != content_v2::kTargetIds[i]) std::abort();
      }
    } else {
      (void)r.error().text();
    }
  }
  return 0;
}
