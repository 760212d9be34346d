/*
 * Produces lower-case hexadecimal SHA-256 texts for bytes in memory and for an already open file,
 * where the hash counts only if the bytes read match the size its OpenFile carries.
 */
#include "launcher-core/files/digest_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/sha256.hpp"

namespace qelvo::files {

Result<std::string, platform::OsError> sha256_hex(std::string_view bytes) {
  return sha256::hex_of(bytes);
}

Result<FileIdentity, ContentFileError> identity_of_open_file(
    const OpenFile& file, const std::string& path,
    const std::function<void(std::uint64_t)>& progress) {
  // An earlier read may have left the position midway, which would give a wrong digest and a short
  // count.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return err(ContentFileError::io_error(platform::OsError::last()));
  }
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One byte beyond the expected size shows a file that grew while it was read.
  auto r = sha256::hash_descriptor(file.fd.get(), file.size + 1, progress);
  if (!r) return err(ContentFileError::io_error(r.error()));
  // With a size of 10 the limit is 11, so a file grown to 12 yields 11 and one cut to 8 yields 8;
  // neither equals 10.
  if (r->bytes != file.size) return err(ContentFileError::changed_while_read(path));
  return FileIdentity{file.size, sha256::to_hex(r->digest)};
}

}  // namespace qelvo::files
