// Field readers for the strict content records (unknown, repeated and missing members refused),
// and the file identity record they share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/json_fields.hpp"
#include "launcher-core/content_v2/types.hpp"
#include "platform/base/json.hpp"

namespace qelvo::content_v2 {

// A member read by a record's own reader; an array member read item by item.
using json::json_field;
using json::json_list_field;

json::Field u32_field(std::string_view name, std::uint32_t& out);
json::Field u64_field(std::string_view name, std::uint64_t& out);
json::Field string_field(std::string_view name, std::string& out);
// A digest: exactly 64 characters of 0-9 and a-f, else the SHA-256 message.
json::Field sha256_field(std::string_view name, std::string& out);
json::Field identity_field(std::string_view name, FileIdentity& out);
// An enumeration text, stored as its index in `variants`.
json::Field variant_field(std::string_view name, std::span<const std::string_view> variants,
                          std::size_t& out);

}  // namespace qelvo::content_v2
