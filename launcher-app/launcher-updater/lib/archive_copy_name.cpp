/*
 * Builds the name from random bytes and recognises it again, with one prefix and one byte count
 * serving both directions.
 */
#include "launcher-updater/lib/archive_copy_name.hpp"

#include "platform/base/encoding.hpp"

namespace qelvo::updater {
namespace {

constexpr std::string_view kPrefix = ".archive-copy-";

}  // namespace

std::string archive_copy_name(const unsigned char (&random)[kArchiveCopyRandomBytes]) {
  return std::string(kPrefix) + encoding::to_hex(random, sizeof random);
}

bool is_archive_copy_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  // Two digits per byte make 32, so a name with 31 or 33 is refused here.
  if (digits.size() != 2 * kArchiveCopyRandomBytes) return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qelvo::updater
