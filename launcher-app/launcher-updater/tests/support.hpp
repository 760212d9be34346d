// Test helpers shared by the updater's unit tests and its process-level tests: temporary folders,
// small file helpers, journals for fixtures, and ZIP archives made by the real `zip` tool or, for
// entries that tool refuses to write, by libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "launcher-updater/lib/journal.hpp"
#include "platform/base/sha256.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::updater::testing {

namespace fs = std::filesystem;

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;

// Makes the missing folders on the way, then the file with the given permission bits.
inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline bool is_executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

inline Fingerprint fingerprint_of(std::string_view content) {
  return Fingerprint{content.size(), sha256::hex_of(content).value()};
}

inline std::optional<Fingerprint> fp_of(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  return fingerprint_of(*content);
}

// A journal of the layout with the given contents for each side (absent: the file is absent).
inline Journal make_journal(UpdatePhase phase, const std::optional<std::string>& old_launcher,
                            const std::optional<std::string>& old_updater,
                            const std::optional<std::string>& new_launcher,
                            const std::optional<std::string>& new_updater,
                            std::optional<RecoveryNotice> notice = std::nullopt) {
  Journal j;
  j.schema = 1;
  j.platform = std::string(kUpdateLayout.platform);
  j.phase = phase;
  j.files = {
      JournalFile{"qelvo-launcher.exe", fp_of(old_launcher), fp_of(new_launcher)},
      JournalFile{"qelvo-launcher-updater.exe", fp_of(old_updater), fp_of(new_updater)},
  };
  j.notice = notice;
  return j;
}

// Runs a shell command line (test fixtures only); answers its exit status.
inline int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Makes `archive` with the real zip tool from the files under `root_dir`, storing the paths given
// (relative to root_dir, in that order). `options` are passed to zip as they are (e.g. "-y").
inline bool zip_tool(const std::string& archive, const std::string& root_dir,
                     const std::vector<std::string>& paths, const std::string& options = "") {
  std::string command =
      "cd " + shell_quote(root_dir) + " && zip -q -X " + options + " " + shell_quote(archive);
  for (const std::string& p : paths) command += " " + shell_quote(p);
  return run_shell(command + " >/dev/null 2>&1") == 0;
}

// One entry of an archive written through libarchive: any name, a file, a directory or a link.
struct CraftedEntry {
  std::string name;
  std::string content;
  enum Kind { File, Directory, Symlink } kind = File;
  std::string link_target;
};

inline bool craft_zip(const std::string& path, const std::vector<CraftedEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const CraftedEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == CraftedEntry::Directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, 0);
    } else if (e.kind == CraftedEntry::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.link_target.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ok &= archive_write_header(a, entry) == ARCHIVE_OK;
    if (e.kind == CraftedEntry::File && !e.content.empty()) {
      ok &= archive_write_data(a, e.content.data(), e.content.size()) ==
            static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(entry);
  }
  ok &= archive_write_close(a) == ARCHIVE_OK;
  archive_write_free(a);
  return ok;
}

// Rewrites a little-endian 32-bit field of the named entry in both its local header and its
// central-directory record (offsets relative to each header's signature).
inline void patch_zip_field(const std::string& path, const std::string& entry_name,
                            std::size_t local_offset, std::size_t central_offset,
                            std::uint32_t (*change)(std::uint32_t)) {
  std::string data = read_file(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(data[at]) |
                                    (static_cast<unsigned char>(data[at + 1]) << 8));
  };
  auto rewrite = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    v = change(v);
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (std::size_t at = data.find("PK\x03\x04"); at != std::string::npos;
       at = data.find("PK\x03\x04", at + 4)) {
    if (data.compare(at + 30, u16(at + 26), entry_name) == 0 && u16(at + 26) == entry_name.size())
      rewrite(at + local_offset);
  }
  for (std::size_t at = data.find("PK\x01\x02"); at != std::string::npos;
       at = data.find("PK\x01\x02", at + 4)) {
    if (data.compare(at + 46, u16(at + 28), entry_name) == 0 && u16(at + 28) == entry_name.size())
      rewrite(at + central_offset);
  }
  write_file(path, data);
}

// The CRC-32 field (local 14, central 16) and the uncompressed size (local 22, central 24).
inline void corrupt_zip_crc(const std::string& path, const std::string& entry_name) {
  patch_zip_field(path, entry_name, 14, 16, [](std::uint32_t v) { return v ^ 0x5a5a5a5au; });
}
inline void shrink_zip_declared_size(const std::string& path, const std::string& entry_name) {
  patch_zip_field(path, entry_name, 22, 24, [](std::uint32_t v) { return v - 100; });
}

}  // namespace qelvo::updater::testing
