#include "launcher-core/content_v2/error.hpp"

#include <array>
#include <string_view>

namespace qelvo::content_v2 {
namespace {

constexpr std::array<std::string_view, 43> kTexts{
    "launcher content v2 public key envelope is invalid",
    "launcher content v2 signature envelope is invalid",
    "launcher content v2 Minisign verification failed: {}",
    "launcher content v2 manifest size is outside 1..=1 MiB",
    "launcher content v2 signature size is outside 1..=16 KiB",
    "launcher content v2 manifest is not canonical sorted ASCII JSON plus one LF",
    "launcher content v2 manifest protocol identity is unsupported",
    "launcher content v2 sequence must be positive",
    "launcher content v2 timestamp is invalid",
    "launcher content v2 validity window is invalid",
    "launcher content v2 manifest is not valid yet",
    "launcher content v2 manifest has expired",
    "launcher content v2 controlled baseline could not be loaded: {}",
    "launcher content v2 baseline does not equal the compiled r208022 catalog",
    "launcher content v2 identifier is invalid",
    "launcher content v2 file identity size must be positive",
    "launcher content v2 SHA-256 is invalid",
    "launcher content v2 must contain 4..=8 artifacts",
    "launcher content v2 artifact IDs must be unique and sorted",
    "launcher content v2 has a duplicate target for a platform",
    "launcher content v2 target validator is invalid",
    "launcher content v2 target representation is invalid",
    "launcher content v2 full representation does not equal its final identity",
    "launcher content v2 sparse base does not equal the controlled game_pak",
    "invalid direct game archive update declaration",
    "launcher content v2 representation exceeds its size limit",
    "launcher content v2 repeats a blob digest with conflicting sizes",
    "launcher content v2 {} target set is incomplete",
    "launcher content v2 controlled baseline has no game_pak",
    "launcher content v2 pin state is invalid",
    "launcher content v2 trust key does not match the persisted state",
    "launcher content v2 rollback rejected: accepted {}, offered {}",
    "launcher content v2 sequence {} has conflicting signed bytes",
    "launcher content v2 release capability does not match its signed envelope",
    "launcher content v2 cached signed envelope is missing",
    "launcher content v2 refuses conflicting cached envelope file: {}",
    "launcher content v2 exact recovery requires a persisted acceptance pin",
    "launcher content v2 recovery sequence {} was not accepted; high-water mark is {}",
    "launcher content v2 recovery input conflicts with the current acceptance pin",
    "launcher content v2 cached manifest does not match the expected digest",
    "launcher content v2 cached manifest sequence {} does not match expected {}",
    "launcher content v2 JSON is invalid: {}",
    "launcher content v2 storage failed: {}",
};

// Replaces the "{}" placeholders of a template in order.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> values) {
  std::string out;
  auto it = values.begin();
  std::size_t pos = 0;
  while (true) {
    std::size_t at = tmpl.find("{}", pos);
    if (at == std::string_view::npos || it == values.end()) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, at - pos));
    out.append(*it++);
    pos = at + 2;
  }
}

}  // namespace

ContentV2Error ContentV2Error::with_text(ContentV2ErrorKind kind, std::string text) {
  ContentV2Error e(kind);
  e.text_ = std::move(text);
  return e;
}

ContentV2Error ContentV2Error::target_set_incomplete(ClientPlatform platform) {
  ContentV2Error e(ContentV2ErrorKind::TargetSetIncomplete);
  e.platform_ = platform;
  return e;
}

ContentV2Error ContentV2Error::with_numbers(ContentV2ErrorKind kind, std::uint64_t first,
                                            std::uint64_t second) {
  ContentV2Error e(kind);
  e.first_ = first;
  e.second_ = second;
  return e;
}

ContentV2Error ContentV2Error::rollback_rejected(std::uint64_t accepted, std::uint64_t offered) {
  return with_numbers(ContentV2ErrorKind::RollbackRejected, accepted, offered);
}

ContentV2Error ContentV2Error::conflicting_signed_bytes(std::uint64_t sequence) {
  return with_numbers(ContentV2ErrorKind::ConflictingSignedBytes, sequence);
}

ContentV2Error ContentV2Error::recovery_sequence_not_accepted(std::uint64_t recovery,
                                                              std::uint64_t high_water) {
  return with_numbers(ContentV2ErrorKind::RecoverySequenceNotAccepted, recovery, high_water);
}

ContentV2Error ContentV2Error::cached_sequence_mismatch(std::uint64_t cached,
                                                        std::uint64_t expected) {
  return with_numbers(ContentV2ErrorKind::CachedSequenceMismatch, cached, expected);
}

std::string ContentV2Error::text() const {
  const std::string_view tmpl = kTexts[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case ContentV2ErrorKind::MinisignFailed:
    case ContentV2ErrorKind::BaselineLoadFailed:
    case ContentV2ErrorKind::ConflictingCachedFile:
    case ContentV2ErrorKind::JsonInvalid:
    case ContentV2ErrorKind::StorageFailed:
      return fill(tmpl, {text_});
    case ContentV2ErrorKind::TargetSetIncomplete:
      return fill(tmpl, {std::string(client_platform_name(platform_))});
    case ContentV2ErrorKind::ConflictingSignedBytes:
      return fill(tmpl, {std::to_string(first_)});
    case ContentV2ErrorKind::RollbackRejected:
    case ContentV2ErrorKind::RecoverySequenceNotAccepted:
    case ContentV2ErrorKind::CachedSequenceMismatch:
      return fill(tmpl, {std::to_string(first_), std::to_string(second_)});
    default:
      return std::string(tmpl);
  }
}

}  // namespace qelvo::content_v2
