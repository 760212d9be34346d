// Record fields for the strict JSON reader: each reads one member with a typed reader
// (read_string, read_secret, a record's own reader, ...) into a variable.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"

namespace qelvo::json {

// A member read by `reader` (a `const Value&` to a `Result<..., Error>`); the value is
// moved into `out`, the reader's error stops the record.
template <typename T, typename Reader>
Field json_field(std::string_view name, T& out, Reader reader, bool required = true) {
  return Field{name,
               [&out, reader](const Value& v) -> std::optional<Error> {
                 auto r = reader(v);
                 if (!r) return std::move(r).error();
                 out = std::move(r).value();
                 return std::nullopt;
               },
               required};
}

// An array member: each element read by `reader` and appended to `out` in order.
template <typename T, typename Reader>
Field json_list_field(std::string_view name, std::vector<T>& out, Reader reader) {
  return Field{name, [&out, reader](const Value& v) -> std::optional<Error> {
                 return read_items(v, [&out, &reader](const Value& item) -> std::optional<Error> {
                   auto r = reader(item);
                   if (!r) return std::move(r).error();
                   out.push_back(std::move(r).value());
                   return std::nullopt;
                 });
               }};
}

}  // namespace qelvo::json
