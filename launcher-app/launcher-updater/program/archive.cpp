#include "launcher-updater/program/archive.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "launcher-updater/lib/archive_copy_name.hpp"
#include "launcher-updater/lib/test_hooks.hpp"
#include "launcher-updater/program/zip_names.hpp"
#include "launcher-updater/program/zip_reader.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::updater {

namespace {

constexpr std::size_t kDigestChunk = 65536;
constexpr std::size_t kExtractChunk = 8192;

IoError too_large() {
  return io_message("the update archive is larger than " + std::to_string(kArchiveSizeLimit) +
                    " bytes");
}

// The private copy's file: unnamed (O_TMPFILE, O_EXCL: never linkable) where the file system has
// such files; elsewhere a file made exclusively under a random name and unlinked at once, which no
// link can name again either (a file without names cannot be linked back into a folder).
Result<UniqueFd, UpdaterError> make_private_file(int work_dir_fd) {
  if (const int refused = unnamed_file_refusal(); refused == 0) {
    auto made = platform::open_at(work_dir_fd, ".", O_TMPFILE | O_RDWR | O_EXCL, 0600);
    if (made) return std::move(*made);
    // EISDIR: a kernel without O_TMPFILE reads the flags as O_DIRECTORY alone.
    if (made.error().code != EOPNOTSUPP && made.error().code != EISDIR) {
      return err(UpdaterError::archive_read(io_error(made.error())));
    }
  } else if (refused != EOPNOTSUPP && refused != EISDIR) {
    return err(UpdaterError::archive_read(io_error(platform::OsError::of(refused))));
  }
  unsigned char random[kArchiveCopyRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    return err(UpdaterError::archive_read(io_message("no random name for the archive copy")));
  }
  const std::string name = archive_copy_name(random);
  auto made = platform::open_at(work_dir_fd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!made) return err(UpdaterError::archive_read(io_error(made.error())));
  auto removed = platform::unlink_at(work_dir_fd, name);
  if (!removed) return err(UpdaterError::archive_read(io_error(removed.error())));
  return std::move(*made);
}

// Writes one managed file of the stage from the entry's content and flushes it to the disk.
Status<UpdaterError> write_stage_file(ZipContentReader& content, const std::string& target) {
  crash_point("extract:" + target);
  auto out = platform::open_at(AT_FDCWD, target, O_WRONLY | O_CREAT | O_EXCL, 0700);
  if (!out) return err(UpdaterError::archive_read(io_error(out.error())));
  std::vector<char> buffer(kExtractChunk);
  for (;;) {
    auto got = content.read(buffer.data(), buffer.size());
    if (!got) return err(UpdaterError::archive_read(std::move(got).error()));
    if (*got == 0) break;
    auto written = platform::write_all(out->get(), buffer.data(), *got);
    if (!written) return err(UpdaterError::archive_read(io_error(written.error())));
  }
  // Both managed files are programs: the stage copies are executable.
  if (::fchmod(out->get(), 0755) != 0) return err(UpdaterError::archive_read(os_error(errno)));
  auto synced = platform::sync_file(out->get());
  if (!synced) return err(UpdaterError::archive_read(io_error(synced.error())));
  return ok_unit;
}

}  // namespace

Result<UniqueFd, UpdaterError> open_update_archive(const std::string& path) {
  auto fd = open_regular_for_reading(path);
  if (!fd) return err(UpdaterError::archive_read(std::move(fd).error()));
  auto st = platform::status_of(fd->get());
  if (!st) return err(UpdaterError::archive_read(io_error(st.error())));
  if (st->size > kArchiveSizeLimit) return err(UpdaterError::archive_read(too_large()));
  return std::move(*fd);
}

Result<UniqueFd, UpdaterError> copy_verified_archive(int archive_fd, int work_dir_fd,
                                                     const sha256::Digest& expected) {
  if (::lseek(archive_fd, 0, SEEK_SET) < 0) return err(UpdaterError::archive_read(os_error(errno)));
  auto made = make_private_file(work_dir_fd);
  if (!made) return err(std::move(made).error());
  UniqueFd copy = std::move(*made);
  sha256::Hasher hasher;
  std::vector<char> buffer(kDigestChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto got = platform::read_some(archive_fd, buffer.data(), buffer.size());
    if (!got) return err(UpdaterError::archive_read(io_error(got.error())));
    if (*got == 0) break;
    total += *got;
    if (total > kArchiveSizeLimit) return err(UpdaterError::archive_read(too_large()));
    hasher.update(buffer.data(), *got);
    auto written = platform::write_all(copy.get(), buffer.data(), *got);
    if (!written) return err(UpdaterError::archive_read(io_error(written.error())));
  }
  auto actual = hasher.finish();
  if (!actual) return err(UpdaterError::archive_read(io_error(actual.error())));
  if (CRYPTO_memcmp(actual->data(), expected.data(), actual->size()) != 0) {
    return err(UpdaterError::archive_digest_mismatch());
  }
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return err(UpdaterError::archive_read(os_error(errno)));
  return copy;
}

Status<UpdaterError> extract_update_archive(int archive_fd, const std::string& stage_dir,
                                            const UpdateLayout& layout) {
  auto zip = ZipArchive::open(archive_fd);
  if (!zip) return err(UpdaterError::archive_zip(std::move(zip).error()));

  const std::string root = std::string(layout.platform) + "/";
  std::set<std::string> extracted;
  for (std::size_t index = 0; index < zip->size(); ++index) {
    auto entry = zip->entry(index);
    if (!entry) return err(UpdaterError::archive_zip(std::move(entry).error()));
    auto content = zip->open_content(*entry);
    if (!content) return err(UpdaterError::archive_zip(std::move(content).error()));

    const std::string& name = entry->name;
    const auto refused = [&] {
      return err(UpdaterError::invalid_archive_entry(shown_zip_name(name)));
    };
    if (entry->is_directory()) {
      if (name == root) continue;
      return refused();
    }
    if (name.size() <= root.size() || name.compare(0, root.size(), root) != 0) return refused();
    const std::string rest = name.substr(root.size());
    if (rest.find_first_of("/\\") != std::string::npos) return refused();
    bool managed = false;
    for (std::string_view managed_name : layout.managed_names) managed |= (rest == managed_name);
    if (!managed) return refused();
    // Only plain files are taken: a link entry never becomes a file of the install.
    if (entry->is_special()) return refused();
    if (!extracted.insert(rest).second) return err(UpdaterError::duplicate_archive_entry(rest));

    auto written = write_stage_file(*content, join_path(stage_dir, rest));
    if (!written) return written;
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
