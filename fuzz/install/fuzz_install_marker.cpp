// Fuzzes the install marker reader against a fixed client root that does not exist (so its
// identity is the hash of the path as given). A marker that is accepted serializes back to exactly
// the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher-core/install/install_marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo::install;
  if (size > 2 * kInstallMarkerLimit) return 0;
  static const std::string root = "/nonexistent/qelvo-fuzz-client";
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto marker = parse_install_marker(content, root);
  if (!marker) {
    (void)marker.error().text();
    return 0;
  }
  auto bytes = serialize_install_marker(marker.value());
  if (!bytes || bytes.value() != content) std::abort();
  if (marker->targets.size() != 4) std::abort();
  return 0;
}
