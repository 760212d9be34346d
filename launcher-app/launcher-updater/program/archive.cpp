#include "launcher-updater/program/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "launcher-updater/lib/test_hooks.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::updater {

namespace {

constexpr std::size_t kReaderBlock = 65536;
constexpr std::size_t kExtractChunk = 8192;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The ZIP reader's message without libarchive's trailing line break.
std::string reader_message(archive* a) {
  const char* text = archive_error_string(a);
  std::string message = text != nullptr ? text : "unknown error";
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// The reader reports format problems with codes of its own (-1, EILSEQ, EINVAL); these codes come
// from reading the descriptor.
bool is_descriptor_errno(int code) {
  return code == EIO || code == EISDIR || code == EBADF || code == ENXIO || code == ESPIPE ||
         code == ENOMEM;
}

// A failure of the reader itself: an I/O error of the descriptor, or a damaged archive.
UpdaterError zip_error(archive* a, std::string_view what) {
  int code = archive_errno(a);
  if (is_descriptor_errno(code)) {
    return UpdaterError::archive_zip("i/o error: " + os_error(code).text);
  }
  return UpdaterError::archive_zip(std::string(what) + reader_message(a));
}

// A damaged entry's data: its text as the reader reports it ("Invalid checksum" for a CRC-32
// mismatch).
IoError data_error(archive* a) {
  std::string message = reader_message(a);
  if (message.rfind("ZIP bad CRC", 0) == 0) return io_message("Invalid checksum");
  int code = archive_errno(a);
  if (is_descriptor_errno(code)) {
    return os_error(code);
  }
  return io_message(message);
}

// Only the methods stored and deflate are taken; the reader names the method in its format name.
bool method_supported(archive* a) {
  const char* format = archive_format_name(a);
  if (format == nullptr) return false;
  std::string_view name = format;
  return name.find("(uncompressed)") != std::string_view::npos ||
         name.find("(deflation)") != std::string_view::npos;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

Result<UniqueFd, UpdaterError> open_update_archive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(UpdaterError::archive_read(os_error(errno)));
  return fd;
}

Status<UpdaterError> verify_archive_digest(int archive_fd, const sha256::Digest& expected) {
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) return err(UpdaterError::archive_read(os_error(errno)));
  auto hashed = sha256::hash_descriptor(archive_fd);
  if (!hashed) return err(UpdaterError::archive_read(io_error(hashed.error())));
  const sha256::Digest& actual = hashed->digest;
  if (CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0) {
    return err(UpdaterError::archive_digest_mismatch());
  }
  return ok_unit;
}

Status<UpdaterError> extract_update_archive(int archive_fd, const std::string& stage_dir,
                                            const UpdateLayout& layout) {
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) {
    return err(UpdaterError::archive_zip("i/o error: " + os_error(errno).text));
  }
  ArchivePtr reader(archive_read_new());
  if (!reader) return err(UpdaterError::archive_zip("i/o error: " + os_error(ENOMEM).text));
  archive* a = reader.get();
  // The central directory is read (entries in its order); names without the UTF-8 flag are in
  // the IBM PC code page.
  archive_read_support_format_zip_seekable(a);
  archive_read_set_options(a, "zip:hdrcharset=CP437");
  if (archive_read_open_fd(a, archive_fd, kReaderBlock) != ARCHIVE_OK) {
    return err(zip_error(a, "invalid Zip archive: "));
  }

  const std::string root = std::string(layout.platform) + "/";
  std::set<std::string> extracted;
  std::vector<char> buffer(kExtractChunk);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return err(zip_error(a, "invalid Zip archive: "));
    if (archive_entry_is_encrypted(entry)) {
      return err(
          UpdaterError::archive_zip("unsupported Zip archive: Password required to decrypt file"));
    }
    if (!method_supported(a)) {
      return err(
          UpdaterError::archive_zip("unsupported Zip archive: Compression method not supported"));
    }
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 != nullptr ? utf8 : (raw != nullptr ? raw : "");
    const bool directory = is_directory_name(name) || archive_entry_filetype(entry) == AE_IFDIR;

    if (directory && name == root) continue;
    if (directory) return err(UpdaterError::invalid_archive_entry(name));
    if (name.compare(0, root.size(), root) != 0 || name.size() < root.size()) {
      return err(UpdaterError::invalid_archive_entry(name));
    }
    const std::string rest = name.substr(root.size());
    if (rest.empty() || rest.find_first_of("/\\") != std::string::npos) {
      return err(UpdaterError::invalid_archive_entry(name));
    }
    bool managed = false;
    for (std::string_view managed_name : layout.managed_names) managed |= (rest == managed_name);
    if (!managed) return err(UpdaterError::invalid_archive_entry(name));
    // Only plain files are taken: a link entry never becomes a file of the install.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return err(UpdaterError::invalid_archive_entry(name));
    }
    if (!extracted.insert(rest).second) return err(UpdaterError::duplicate_archive_entry(rest));

    const std::string target = join_path(stage_dir, rest);
    crash_point("extract:" + target);
    auto out = platform::open_at(AT_FDCWD, target, O_WRONLY | O_CREAT | O_EXCL, 0700);
    if (!out) return err(UpdaterError::archive_read(io_error(out.error())));
    for (;;) {
      la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got < 0) return err(UpdaterError::archive_read(data_error(a)));
      if (got == 0) break;
      auto written = platform::write_all(out->get(), buffer.data(), static_cast<std::size_t>(got));
      if (!written) return err(UpdaterError::archive_read(io_error(written.error())));
    }
    // Both managed files are programs: the stage copies are executable.
    if (::fchmod(out->get(), 0755) != 0) return err(UpdaterError::archive_read(os_error(errno)));
    auto synced = platform::sync_file(out->get());
    if (!synced) return err(UpdaterError::archive_read(io_error(synced.error())));
  }
  for (std::string_view managed_name : layout.managed_names) {
    if (extracted.count(std::string(managed_name)) == 0) {
      return err(UpdaterError::missing_archive_entry(std::string(managed_name)));
    }
  }
  auto synced = sync_directory(stage_dir);
  if (!synced) return err(UpdaterError::archive_read(synced.error()));
  return ok_unit;
}

}  // namespace qelvo::updater
