#include "launcher-core/files/digest_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/sha256.hpp"

namespace qelvo::files {
namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return sha256::hex_of(bytes); }

std::array<std::uint8_t, 32> sha256_from_hex(std::string_view text) {
  if (text.size() % 2 != 0) panic("validated SHA-256 is hexadecimal: Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      panic("validated SHA-256 is hexadecimal: Invalid character '" + std::string(1, c) +
            "' at position " + std::to_string(i));
    }
  }
  if (text.size() != 64) {
    panic("validated SHA-256 has 32 bytes, not " + std::to_string(text.size() / 2));
  }
  return *sha256::from_hex(text);
}

Result<FileIdentity, ContentFileError> identity_of_open_file(
    const OpenFile& file, const std::string& path,
    const std::function<void(std::uint64_t)>& progress) {
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return err(ContentFileError::io_error(platform::OsError::last()));
  }
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One byte beyond the expected size shows a file that grew while it was read.
  auto r = sha256::hash_descriptor(file.fd.get(), file.size + 1, progress);
  if (!r) return err(ContentFileError::io_error(r.error()));
  if (r->bytes != file.size) return err(ContentFileError::changed_while_read(path));
  return FileIdentity{file.size, sha256::to_hex(r->digest)};
}

}  // namespace qelvo::files
