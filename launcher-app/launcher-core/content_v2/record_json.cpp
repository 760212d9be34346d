#include "launcher-core/content_v2/record_json.hpp"

#include "launcher-core/content_v2/error.hpp"
#include "platform/base/encoding.hpp"

namespace qelvo::content_v2 {
namespace {

Result<std::string, json::Error> read_sha256(const json::Value& v) {
  auto r = json::read_string(v);
  if (r && !encoding::is_lower_sha256_hex(r.value())) {
    return err(json::error_at(v, content_error(ContentV2ErrorKind::Sha256Invalid).text()));
  }
  return r;
}

}  // namespace

json::Field u32_field(std::string_view name, std::uint32_t& out) {
  return json_field(name, out, json::read_u32);
}

json::Field u64_field(std::string_view name, std::uint64_t& out) {
  return json_field(name, out, json::read_u64);
}

json::Field string_field(std::string_view name, std::string& out) {
  return json_field(name, out, json::read_string);
}

json::Field sha256_field(std::string_view name, std::string& out) {
  return json_field(name, out, read_sha256);
}

json::Field identity_field(std::string_view name, FileIdentity& out) {
  return json_field(name, out, read_file_identity);
}

json::Field variant_field(std::string_view name, std::span<const std::string_view> variants,
                          std::size_t& out) {
  return json_field(name, out,
                    [variants](const json::Value& v) { return json::read_variant(v, variants); });
}

}  // namespace qelvo::content_v2
