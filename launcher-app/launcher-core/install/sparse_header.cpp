#include "launcher-core/install/sparse_header.hpp"

#include "platform/base/encoding.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::install {
namespace {

Result<SparseOverwrite, json::Error> read_overwrite(const json::Value& v) {
  SparseOverwrite o;
  const json::Field fields[] = {
      json::json_field("offset", o.offset, json::read_u64),
      json::json_field("length", o.length, json::read_u64),
  };
  if (auto e = json::read_record(v, "SparseOverwrite", fields)) return err(*e);
  return o;
}

Result<std::string, json::Error> read_digest(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return s;
  if (!encoding::is_lower_sha256_hex(s.value())) {
    return err(json::error_at(v, std::string(files::kInvalidSha256Text)));
  }
  return s;
}

Status<SparseError> header_invalid(const char* reason) {
  return err(SparseError::header_invalid(reason));
}

}  // namespace

Result<SparseHeader, json::Error> parse_sparse_header(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return err(std::move(parsed.error()));
  const json::Value& v = parsed.value();
  SparseHeader h;
  const json::Field fields[] = {
      json::json_field("schemaVersion", h.schemaVersion, json::read_u64),
      json::json_field("format", h.format, json::read_string),
      json::json_field("base", h.base, files::read_file_identity),
      json::json_field("target", h.target, files::read_file_identity),
      json::json_field("payloadSize", h.payloadSize, json::read_u64),
      json::json_field("payloadSha256", h.payloadSha256, read_digest),
      json::json_list_field("overwrites", h.overwrites, read_overwrite),
      json::json_field("appendLength", h.appendLength, json::read_u64),
  };
  if (auto e = json::read_record(v, "SparseHeader", fields)) return err(*e);
  return h;
}

Status<SparseError> validate_sparse_header(const SparseHeader& h) {
  if (h.schemaVersion != 1 || h.format != "qelvo-sparse-v1") {
    return header_invalid("unsupported schemaVersion or format");
  }
  if (h.base.size == 0 || h.target.size == 0) {
    return err(SparseError::artifact_invalid("sparse header identity size is zero"));
  }
  if (h.target.size < h.base.size) return header_invalid("sparse-v1 cannot shrink");
  if (h.payloadSize < 1 || h.payloadSize > kSparsePayloadLimit) {
    return header_invalid("payload size is outside 1..=1 GiB");
  }
  if (h.appendLength > kSparsePayloadLimit) return header_invalid("append length exceeds 1 GiB");
  if (h.appendLength != h.target.size - h.base.size) {
    return header_invalid("append length does not match target growth");
  }
  if (h.overwrites.size() > kSparseOverwriteLimit) {
    return header_invalid("overwrite count exceeds 8192");
  }
  std::uint64_t previous_end = 0;
  std::uint64_t sum = 0;
  bool first = true;
  for (const SparseOverwrite& o : h.overwrites) {
    if (o.length == 0) return header_invalid("overwrite length must be positive");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(o.offset, o.length, &end)) {
      return err(SparseError::overflow("overwrite range"));
    }
    if (!first && o.offset <= previous_end) {
      return header_invalid("overwrites are not sorted, disjoint, and nonadjacent");
    }
    if (end > h.base.size) return header_invalid("overwrite extends beyond the base");
    if (__builtin_add_overflow(sum, o.length, &sum)) {
      return err(SparseError::overflow("overwrite payload size"));
    }
    previous_end = end;
    first = false;
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(sum, h.appendLength, &total)) {
    return err(SparseError::overflow("payload size"));
  }
  if (total != h.payloadSize) return header_invalid("operations do not equal payload size");
  return ok_unit;
}

void serialize_file_identity_field(json::Value& object, std::string_view name,
                                   const files::FileIdentity& identity) {
  json::Value v = json::Value::object();
  v.set("sha256", json::Value::string(identity.sha256));
  v.set("size", json::Value::number(identity.size));
  object.set(name, std::move(v));
}

void serialize_sparse_overwrites(json::Value& object, const std::vector<SparseOverwrite>& list) {
  json::Value items = json::Value::array();
  for (const SparseOverwrite& o : list) {
    json::Value v = json::Value::object();
    v.set("length", json::Value::number(o.length));
    v.set("offset", json::Value::number(o.offset));
    items.push(std::move(v));
  }
  object.set("overwrites", std::move(items));
}

std::string serialize_sparse_header(const SparseHeader& h) {
  json::Value v = json::Value::object();
  v.set("appendLength", json::Value::number(h.appendLength));
  serialize_file_identity_field(v, "base", h.base);
  v.set("format", json::Value::string(h.format));
  serialize_sparse_overwrites(v, h.overwrites);
  v.set("payloadSha256", json::Value::string(h.payloadSha256));
  v.set("payloadSize", json::Value::number(h.payloadSize));
  v.set("schemaVersion", json::Value::number(h.schemaVersion));
  serialize_file_identity_field(v, "target", h.target);
  return json::write_canonical(v);
}

}  // namespace qelvo::install
