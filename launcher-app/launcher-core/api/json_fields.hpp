// Record fields for the strict JSON reader: each reads one member with a typed reader
// (json::read_string, json::read_secret, a record's own reader, ...) into a variable.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"

namespace qelvo::api {

// A member read by `reader` (a `const json::Value&` to a `Result<..., json::Error>`); the value is
// moved into `out`, the reader's error stops the record.
template <typename T, typename Reader>
json::Field json_field(std::string_view name, T& out, Reader reader, bool required = true) {
  return json::Field{name,
                     [&out, reader](const json::Value& v) -> std::optional<json::Error> {
                       auto r = reader(v);
                       if (!r) return std::move(r).error();
                       out = std::move(r).value();
                       return std::nullopt;
                     },
                     required};
}

// An array member: each element read by `reader` and appended to `out` in order.
template <typename T, typename Reader>
json::Field json_list_field(std::string_view name, std::vector<T>& out, Reader reader) {
  return json::Field{name, [&out, reader](const json::Value& v) -> std::optional<json::Error> {
                       return json::read_items(
                           v,
                           [&out, &reader](const json::Value& item) -> std::optional<json::Error> {
                             auto r = reader(item);
                             if (!r) return std::move(r).error();
                             out.push_back(std::move(r).value());
                             return std::nullopt;
                           });
                     }};
}

}  // namespace qelvo::api
