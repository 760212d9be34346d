// The update archive's ZIP reader. The central directory is the authority: its records are read by
// index in their order, and each entry is opened through its local header only when that header
// agrees with the record (same name bytes, flags, method and, where the header carries them, CRC-32
// and sizes) and its data lies inside the archive without overlapping an entry opened before.
// Content is decompressed (stored or deflate) in pieces and never beyond the declared size; the
// CRC-32 is checked when the declared size has been read.
//
// Errors of the directory and of opening an entry are the ZIP reader's texts ("invalid Zip
// archive: ...", "unsupported Zip archive: ...", "i/o error: ..."); errors of the content are I/O
// errors ("Invalid checksum" for a CRC-32 mismatch).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// One central-directory record.
struct ZipEntry {
  std::string raw_name;  // the name's bytes as stored
  std::string name;      // decoded: UTF-8 with the language-encoding flag, else code page 437
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;  // the declared uncompressed size
  std::uint32_t external_attributes = 0;
  std::uint32_t local_offset = 0;

  // A name ending in "/" or "\", or attributes that say folder.
  bool is_directory() const;
  // Attributes that say anything but a plain file or folder (a link, a device).
  bool is_special() const;
};

// Reads one entry's content; at the end of the declared size the CRC-32 has been checked.
class ZipContentReader {
 public:
  ZipContentReader(ZipContentReader&&) noexcept;
  ZipContentReader& operator=(ZipContentReader&&) = delete;
  ~ZipContentReader();

  // Up to `size` bytes into `out`; 0 once the declared size has been read and checked.
  Result<std::size_t, IoError> read(char* out, std::size_t size);

 private:
  friend class ZipArchive;
  ZipContentReader(int fd, const ZipEntry& entry, std::uint64_t data_offset);

  int fd_;
  bool deflate_;
  std::uint32_t expected_crc_;
  std::uint64_t declared_;
  std::uint64_t produced_ = 0;
  std::uint64_t input_offset_;
  std::uint64_t input_left_;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  std::unique_ptr<z_stream> stream_;
  std::vector<unsigned char> input_;

  Result<std::size_t, IoError> read_stored(char* out, std::size_t size);
  Result<std::size_t, IoError> read_deflated(char* out, std::size_t size);
  Result<std::size_t, IoError> inflate_some(unsigned char* out, std::size_t size);
  Status<IoError> finish();
};

class ZipArchive {
 public:
  // Reads the end record and checks the central directory's structure. `fd` stays owned by the
  // caller and must outlive the archive; it is read with pread only.
  static Result<ZipArchive, std::string> open(int fd);

  std::size_t size() const { return record_offsets_.size(); }
  // The record at `index` (central-directory order).
  Result<ZipEntry, std::string> entry(std::size_t index) const;
  // Opens the content of that record through its local header.
  Result<ZipContentReader, std::string> open_content(const ZipEntry& entry);

 private:
  ZipArchive(int fd, std::uint64_t directory_offset, std::vector<std::uint64_t> record_offsets)
      : fd_(fd), directory_offset_(directory_offset), record_offsets_(std::move(record_offsets)) {}

  int fd_;
  std::uint64_t directory_offset_;
  std::vector<std::uint64_t> record_offsets_;
  // [start, end) of every opened entry, from its local header to its data's end, keyed by start.
  std::map<std::uint64_t, std::uint64_t> opened_;
};

}  // namespace qelvo::updater
