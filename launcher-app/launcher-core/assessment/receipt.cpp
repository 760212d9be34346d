#include "launcher-core/assessment/receipt.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::assessment {
namespace {

constexpr std::string_view kInvalidText = "the game archive verification receipt is invalid";
constexpr std::string_view kAccessPrefix =
    "the game archive verification receipt could not be accessed: ";

bool all_ascii(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A digest member: a string of exactly 64 lower-case hexadecimal digits.
json::Field digest_field(std::string_view name, std::string& out) {
  return json::Field{name, [&out](const json::Value& value) -> std::optional<json::Error> {
                       auto s = json::read_string(value);
                       if (!s) return s.error();
                       if (!encoding::is_lower_sha256_hex(*s)) {
                         return json::error_at(value, std::string(files::kInvalidSha256Text));
                       }
                       out = std::move(*s);
                       return std::nullopt;
                     }};
}

Result<FileSystemTime, json::Error> read_file_system_time(const json::Value& value) {
  FileSystemTime t;
  const std::array<json::Field, 2> fields{
      json::json_field("seconds", t.seconds, json::read_i64),
      json::json_field("nanoseconds", t.nanoseconds, json::read_i64)};
  if (auto e = json::read_record(value, "FileSystemTime", fields)) return err(std::move(*e));
  return t;
}

json::Value file_system_time_json(const FileSystemTime& t) {
  json::Value o = json::Value::object();
  o.set("seconds", json::Value::number(t.seconds));
  o.set("nanoseconds", json::Value::number(t.nanoseconds));
  return o;
}

__int128 nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
  return static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
}

std::optional<VerificationReceipt> parse_receipt(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  VerificationReceipt r;
  FileSystemTime hashed_after;
  bool has_moment = false;
  const std::array<json::Field, 9> fields{
      json::json_field("schemaVersion", r.schemaVersion, json::read_u32),
      digest_field("manifestSha256", r.manifestSha256),
      json::json_field("sequence", r.sequence, json::read_u64),
      json::json_field("platform", r.platform, files::read_client_platform),
      digest_field("clientRootSha256", r.clientRootSha256),
      json::json_field("targetId", r.targetId, files::read_target_id),
      json::json_field("identity", r.identity, files::read_file_identity),
      json::json_field("stamp", r.stamp, files::read_file_change_stamp),
      json::Field{"hashedAfter",
                  [&](const json::Value& v) -> std::optional<json::Error> {
                    auto t = read_file_system_time(v);
                    if (!t) return std::move(t).error();
                    hashed_after = *t;
                    has_moment = true;
                    return std::nullopt;
                  },
                  false}};
  if (json::read_record(*value, "VerificationReceipt", fields)) return std::nullopt;
  if (has_moment) r.hashedAfter = hashed_after;
  return r;
}

}  // namespace

std::string VerificationReceiptError::text() const {
  if (kind_ == Kind::Invalid) return std::string(kInvalidText);
  return std::string(kAccessPrefix) + detail_;
}

void write_schema_version_field(json::Value& object, std::uint32_t value) {
  object.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(value)));
}

Result<std::string, VerificationReceiptError> verification_receipt_bytes(
    const VerificationReceipt& receipt) {
  json::Value o = json::Value::object();
  write_schema_version_field(o, receipt.schemaVersion);
  o.set("manifestSha256", json::Value::string(receipt.manifestSha256));
  o.set("sequence", json::Value::number(receipt.sequence));
  o.set("platform", json::Value::string(files::client_platform_json(receipt.platform)));
  o.set("clientRootSha256", json::Value::string(receipt.clientRootSha256));
  files::write_target_id_field(o, receipt.targetId);
  files::write_file_identity_field(o, "identity", receipt.identity);
  files::write_stamp_field(o, receipt.stamp);
  if (receipt.hashedAfter) o.set("hashedAfter", file_system_time_json(*receipt.hashedAfter));
  std::string bytes = json::write_compact(o);
  if (bytes.size() > kReceiptSizeLimit - 1) return err(VerificationReceiptError::invalid());
  bytes.push_back('\n');
  if (!all_ascii(bytes)) return err(VerificationReceiptError::invalid());
  return bytes;
}

Result<std::optional<VerificationReceipt>, VerificationReceiptError> read_verification_receipt(
    const std::string& receipt_path) {
  auto bytes = files::read_bounded_file(receipt_path, kReceiptSizeLimit);
  if (!bytes) return err(VerificationReceiptError::access(bytes.error().text()));
  if (!*bytes) return std::optional<VerificationReceipt>();
  const std::string& text = **bytes;
  if (!all_ascii(text) || text.back() != '\n') return err(VerificationReceiptError::invalid());
  auto receipt = parse_receipt(std::string_view(text).substr(0, text.size() - 1));
  if (!receipt) return err(VerificationReceiptError::invalid());
  auto again = verification_receipt_bytes(*receipt);
  if (!again || *again != text) return err(VerificationReceiptError::invalid());
  return std::optional<VerificationReceipt>(std::move(*receipt));
}

Status<VerificationReceiptError> record_verification_receipt(
    const std::string& receipt_path, const content_v2::VerifiedRelease& release,
    const std::string& client_root_sha256, const FileIdentity& identity,
    const FileChangeStamp& stamp, const std::optional<FileSystemTime>& hashed_after) {
  if (identity.size == 0 || identity.size != files::stamp_size(stamp)) {
    return err(VerificationReceiptError::invalid());
  }
  VerificationReceipt receipt;
  receipt.schemaVersion = 1;
  receipt.manifestSha256 = release.manifestSha256;
  receipt.sequence = release.sequence;
  receipt.platform = release.platform;
  receipt.clientRootSha256 = client_root_sha256;
  receipt.targetId = TargetId::GamePak;
  receipt.identity = identity;
  receipt.stamp = stamp;
  receipt.hashedAfter = hashed_after;
  auto bytes = verification_receipt_bytes(receipt);
  if (!bytes) return err(std::move(bytes).error());
  if (auto written = files::write_file_atomically(receipt_path, *bytes); !written) {
    return err(VerificationReceiptError::access(written.error().text()));
  }
  return ok_unit;
}

bool stamp_settled_before(const FileChangeStamp& stamp, const FileSystemTime& moment) {
  const auto left = time_until_settled(stamp, moment);
  return left && left->count() == 0;
}

std::optional<std::chrono::nanoseconds> time_until_settled(const FileChangeStamp& stamp,
                                                           const FileSystemTime& moment) {
  const auto* unix_stamp = std::get_if<files::UnixChangeStamp>(&stamp);
  if (!unix_stamp) return std::nullopt;
  const __int128 latest =
      std::max(nanoseconds_of(unix_stamp->modified_seconds, unix_stamp->modified_nanoseconds),
               nanoseconds_of(unix_stamp->changed_seconds, unix_stamp->changed_nanoseconds));
  const __int128 tick = std::chrono::nanoseconds(kTimestampTick).count();
  // The first moment more than a tick after the stamp's latest time.
  const __int128 left = latest + tick + 1 - nanoseconds_of(moment.seconds, moment.nanoseconds);
  if (left <= 0) return std::chrono::nanoseconds{0};
  using Count = std::chrono::nanoseconds::rep;
  constexpr __int128 kLongest = std::numeric_limits<Count>::max();
  return std::chrono::nanoseconds{static_cast<Count>(std::min(left, kLongest))};
}

std::optional<ReceiptVouch> reuse_verification_receipt(
    const std::string& receipt_path, const content_v2::VerifiedRelease& release,
    const std::string& client_root_sha256, std::span<const FileIdentity> candidates,
    const FileChangeStamp& current_stamp) {
  auto read = read_verification_receipt(receipt_path);
  if (!read || !*read) return std::nullopt;
  const VerificationReceipt& r = **read;
  const bool vouches = r.schemaVersion == 1 && r.manifestSha256 == release.manifestSha256 &&
                       r.sequence == release.sequence && r.platform == release.platform &&
                       r.clientRootSha256 == client_root_sha256 &&
                       r.targetId == TargetId::GamePak && r.stamp == current_stamp &&
                       r.identity.size == files::stamp_size(current_stamp) &&
                       r.hashedAfter && stamp_settled_before(r.stamp, *r.hashedAfter);
  if (!vouches) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] == r.identity) return ReceiptVouch{i, *r.hashedAfter};
  }
  return std::nullopt;
}

Status<VerificationReceiptError> discard_file(const std::string& receipt_path) {
  if (auto len = files::regular_file_len(receipt_path); !len) {
    return err(VerificationReceiptError::access(len.error().text()));
  }
  if (auto removed = files::remove_regular_file_if_present(receipt_path); !removed) {
    return err(VerificationReceiptError::access(removed.error().text()));
  }
  return ok_unit;
}

}  // namespace qelvo::assessment
