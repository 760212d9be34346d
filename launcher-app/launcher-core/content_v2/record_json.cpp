#include "launcher-core/content_v2/record_json.hpp"

#include <array>

#include "launcher-core/content_v2/error.hpp"
#include "platform/base/encoding.hpp"

namespace qelvo::content_v2 {

json::Field u32_field(std::string_view name, std::uint32_t& out) {
  return {name, [&out](const json::Value& v) -> std::optional<json::Error> {
            auto r = json::read_u32(v);
            if (!r) return r.error();
            out = r.value();
            return std::nullopt;
          }};
}

json::Field u64_field(std::string_view name, std::uint64_t& out) {
  return {name, [&out](const json::Value& v) -> std::optional<json::Error> {
            auto r = json::read_u64(v);
            if (!r) return r.error();
            out = r.value();
            return std::nullopt;
          }};
}

json::Field string_field(std::string_view name, std::string& out) {
  return {name, [&out](const json::Value& v) -> std::optional<json::Error> {
            auto r = json::read_string(v);
            if (!r) return r.error();
            out = std::move(r.value());
            return std::nullopt;
          }};
}

json::Field sha256_field(std::string_view name, std::string& out) {
  return {name, [&out](const json::Value& v) -> std::optional<json::Error> {
            auto r = json::read_string(v);
            if (!r) return r.error();
            if (!encoding::is_lower_sha256_hex(r.value())) {
              return json::error_at(v, content_error(ContentV2ErrorKind::Sha256Invalid).text());
            }
            out = std::move(r.value());
            return std::nullopt;
          }};
}

json::Field identity_field(std::string_view name, FileIdentity& out) {
  return {name, [&out](const json::Value& v) -> std::optional<json::Error> {
            auto r = read_file_identity(v);
            if (!r) return r.error();
            out = std::move(r.value());
            return std::nullopt;
          }};
}

json::Field variant_field(std::string_view name, std::span<const std::string_view> variants,
                          std::size_t& out) {
  return {name, [variants, &out](const json::Value& v) -> std::optional<json::Error> {
            auto r = json::read_variant(v, variants);
            if (!r) return r.error();
            out = r.value();
            return std::nullopt;
          }};
}

}  // namespace qelvo::content_v2
