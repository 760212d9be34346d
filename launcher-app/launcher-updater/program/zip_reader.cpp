#include "launcher-updater/program/zip_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <optional>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/program/zip_names.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::updater {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kInputChunk = 8192;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kFlagMaskedHeader = 0x2000;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr unsigned kHostUnix = 3;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string invalid(std::string_view reason) {
  return "invalid Zip archive: " + std::string(reason);
}
std::string unsupported(std::string_view reason) {
  return "unsupported Zip archive: " + std::string(reason);
}
std::string io_text(const platform::OsError& error) { return "i/o error: " + io_error(error).text; }

// Reads exactly `size` bytes at `offset`; a short read is a truncated archive.
Result<bool, std::string> read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto got = platform::pread_full(fd, out, size, offset);
  if (!got) return err(io_text(got.error()));
  return *got == size;
}

}  // namespace

bool ZipEntry::is_directory() const {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
  if ((made_by >> 8) == kHostUnix && ((external_attributes >> 16) & S_IFMT) == S_IFDIR) {
    return true;
  }
  return (external_attributes & 0x10) != 0;  // the MS-DOS folder attribute
}

bool ZipEntry::is_special() const {
  if ((made_by >> 8) != kHostUnix) return false;
  const std::uint32_t kind = (external_attributes >> 16) & S_IFMT;
  return kind != 0 && kind != S_IFREG && kind != S_IFDIR;
}

Result<ZipArchive, std::string> ZipArchive::open(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return err(io_text(st.error()));
  const std::uint64_t file_size = st->size;
  if (file_size < kEndSize) return err(invalid("no end of central directory"));

  // The end record is the last one whose comment reaches exactly to the end of the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::vector<unsigned char> tail(tail_size);
  auto got = read_at(fd, tail.data(), tail.size(), file_size - tail_size);
  if (!got) return err(std::move(got).error());
  if (!*got) return err(invalid("the archive ended early"));
  std::optional<std::size_t> end_at;
  for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (u32(&tail[at]) == kEndSignature && at + kEndSize + u16(&tail[at + 20]) == tail_size) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return err(invalid("no end of central directory"));
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = file_size - tail_size + *end_at;
  const std::uint16_t disk = u16(end + 4);
  const std::uint16_t directory_disk = u16(end + 6);
  const std::uint16_t entries_here = u16(end + 8);
  const std::uint16_t entries = u16(end + 10);
  const std::uint32_t directory_size = u32(end + 12);
  const std::uint32_t directory_offset = u32(end + 16);
  if (entries == 0xFFFF || directory_size == 0xFFFFFFFFu || directory_offset == 0xFFFFFFFFu ||
      (*end_at >= 20 && u32(&tail[*end_at - 20]) == kZip64LocatorSignature)) {
    return err(unsupported("ZIP64 archives are not supported"));
  }
  if (disk != 0 || directory_disk != 0 || entries_here != entries) {
    return err(unsupported("multi-disk archives are not supported"));
  }
  if (static_cast<std::uint64_t>(directory_offset) + directory_size != end_offset) {
    return err(invalid("the central directory does not end where the end record begins"));
  }

  // Every record lies inside the directory, and the records fill it exactly.
  std::vector<std::uint64_t> offsets;
  offsets.reserve(entries);
  std::uint64_t at = directory_offset;
  for (std::uint16_t i = 0; i < entries; ++i) {
    std::array<unsigned char, kCentralSize> header{};
    if (at + kCentralSize > end_offset) return err(invalid("truncated central directory"));
    auto read = read_at(fd, header.data(), header.size(), at);
    if (!read) return err(std::move(read).error());
    if (!*read || u32(header.data()) != kCentralSignature) {
      return err(invalid("damaged central directory record"));
    }
    offsets.push_back(at);
    at += kCentralSize + u16(&header[28]) + u16(&header[30]) + u16(&header[32]);
    if (at > end_offset) return err(invalid("truncated central directory"));
  }
  if (at != end_offset) return err(invalid("the central directory holds more than its records"));
  return ZipArchive(fd, directory_offset, std::move(offsets));
}

Result<ZipEntry, std::string> ZipArchive::entry(std::size_t index) const {
  const std::uint64_t at = record_offsets_.at(index);
  std::array<unsigned char, kCentralSize> h{};
  auto read = read_at(fd_, h.data(), h.size(), at);
  if (!read) return err(std::move(read).error());
  if (!*read) return err(invalid("truncated central directory"));
  ZipEntry e;
  e.made_by = u16(&h[4]);
  e.flags = u16(&h[8]);
  e.method = u16(&h[10]);
  e.crc32 = u32(&h[16]);
  e.compressed_size = u32(&h[20]);
  e.size = u32(&h[24]);
  const std::uint16_t name_length = u16(&h[28]);
  const std::uint16_t start_disk = u16(&h[34]);
  e.external_attributes = u32(&h[38]);
  e.local_offset = u32(&h[42]);
  if (e.compressed_size == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu || e.local_offset == 0xFFFFFFFFu ||
      start_disk == 0xFFFF) {
    return err(unsupported("ZIP64 archives are not supported"));
  }
  if (start_disk != 0) return err(unsupported("multi-disk archives are not supported"));
  e.raw_name.resize(name_length);
  read = read_at(fd_, e.raw_name.data(), name_length, at + kCentralSize);
  if (!read) return err(std::move(read).error());
  if (!*read) return err(invalid("truncated central directory"));
  e.name = decode_zip_name(e.raw_name, (e.flags & kFlagUtf8) != 0);
  return e;
}

Result<ZipContentReader, std::string> ZipArchive::open_content(const ZipEntry& e) {
  if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeader)) != 0) {
    return err(unsupported("Password required to decrypt file"));
  }
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return err(unsupported("Compression method not supported"));
  }
  if (e.method == kMethodStored && e.compressed_size != e.size) {
    return err(invalid("a stored entry's sizes differ"));
  }

  std::array<unsigned char, kLocalSize> h{};
  if (static_cast<std::uint64_t>(e.local_offset) + kLocalSize > directory_offset_) {
    return err(invalid("a local header lies outside the archive's entries"));
  }
  auto read = read_at(fd_, h.data(), h.size(), e.local_offset);
  if (!read) return err(std::move(read).error());
  if (!*read || u32(h.data()) != kLocalSignature) return err(invalid("damaged local header"));
  const std::uint16_t flags = u16(&h[6]);
  const std::uint16_t method = u16(&h[8]);
  const std::uint16_t name_length = u16(&h[26]);
  const std::uint16_t extra_length = u16(&h[28]);
  bool agrees = flags == e.flags && method == e.method && name_length == e.raw_name.size();
  if (agrees && (flags & kFlagDataDescriptor) == 0) {
    agrees = u32(&h[14]) == e.crc32 && u32(&h[18]) == e.compressed_size && u32(&h[22]) == e.size;
  }
  if (agrees) {
    std::string local_name(name_length, '\0');
    read = read_at(fd_, local_name.data(), name_length, e.local_offset + kLocalSize);
    if (!read) return err(std::move(read).error());
    agrees = *read && local_name == e.raw_name;
  }
  if (!agrees) return err(invalid("a local header does not match the central directory"));

  const std::uint64_t data_offset =
      static_cast<std::uint64_t>(e.local_offset) + kLocalSize + name_length + extra_length;
  const std::uint64_t data_end = data_offset + e.compressed_size;
  if (data_end > directory_offset_) {
    return err(invalid("an entry's data lies outside the archive's entries"));
  }
  // The opened ranges never overlap one another, so their ends rise with their starts: of those
  // that begin before this one ends, only the last can reach into it.
  const auto after = opened_.lower_bound(data_end);
  if (after != opened_.begin() && std::prev(after)->second > e.local_offset) {
    return err(invalid("entries overlap"));
  }
  opened_.emplace_hint(after, e.local_offset, data_end);
  return ZipContentReader(fd_, e, data_offset);
}

ZipContentReader::ZipContentReader(int fd, const ZipEntry& e, std::uint64_t data_offset)
    : fd_(fd),
      deflate_(e.method == kMethodDeflate),
      expected_crc_(e.crc32),
      declared_(e.size),
      input_offset_(data_offset),
      input_left_(e.compressed_size) {
  if (deflate_) {
    stream_ = std::make_unique<z_stream>();
    input_.resize(kInputChunk);
  }
}

ZipContentReader::ZipContentReader(ZipContentReader&& other) noexcept
    : fd_(other.fd_),
      deflate_(other.deflate_),
      expected_crc_(other.expected_crc_),
      declared_(other.declared_),
      produced_(other.produced_),
      input_offset_(other.input_offset_),
      input_left_(other.input_left_),
      crc_(other.crc_),
      finished_(other.finished_),
      stream_(std::move(other.stream_)),
      input_(std::move(other.input_)) {}

ZipContentReader::~ZipContentReader() {
  if (stream_ && stream_->state != nullptr) inflateEnd(stream_.get());
}

Result<std::size_t, IoError> ZipContentReader::read(char* out, std::size_t size) {
  if (finished_ || size == 0) return std::size_t{0};
  if (produced_ == declared_) {
    auto done = finish();
    if (!done) return err(std::move(done).error());
    return std::size_t{0};
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, declared_ - produced_));
  auto got = deflate_ ? read_deflated(out, want) : read_stored(out, want);
  if (!got) return got;
  crc_ = static_cast<std::uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(*got)));
  produced_ += *got;
  return got;
}

Result<std::size_t, IoError> ZipContentReader::read_stored(char* out, std::size_t size) {
  auto got = platform::pread_full(fd_, out, size, input_offset_);
  if (!got) return err(io_error(got.error()));
  if (*got != size) return err(io_message("the entry's data ends early"));
  input_offset_ += size;
  input_left_ -= size;
  return size;
}

Result<std::size_t, IoError> ZipContentReader::inflate_some(unsigned char* out, std::size_t size) {
  z_stream& z = *stream_;
  if (z.state == nullptr) {
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return err(io_message("cannot start inflating"));
  }
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && input_left_ > 0) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), input_left_));
      auto got = platform::pread_full(fd_, input_.data(), chunk, input_offset_);
      if (!got) return err(io_error(got.error()));
      if (*got != chunk) return err(io_message("the entry's data ends early"));
      input_offset_ += chunk;
      input_left_ -= chunk;
      z.next_in = input_.data();
      z.avail_in = static_cast<uInt>(chunk);
    }
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && z.avail_in == 0) {
      if (input_left_ == 0) return err(io_message("the entry's compressed data ends early"));
      continue;
    }
    if (r != Z_OK) return err(io_message("the entry's compressed data is damaged"));
  }
  return size - z.avail_out;
}

Result<std::size_t, IoError> ZipContentReader::read_deflated(char* out, std::size_t size) {
  auto got = inflate_some(reinterpret_cast<unsigned char*>(out), size);
  if (!got) return got;
  if (*got == 0) return err(io_message("the entry's data is shorter than its declared size"));
  return got;
}

// The declared size has been read: the content must end here (no more data, compressed input
// used up) and its CRC-32 must match.
Status<IoError> ZipContentReader::finish() {
  finished_ = true;
  if (deflate_) {
    unsigned char probe = 0;
    auto more = inflate_some(&probe, 1);
    if (!more) return err(std::move(more).error());
    if (*more != 0) return err(io_message("the entry holds more data than its header declares"));
    if (stream_->avail_in != 0 || input_left_ != 0) {
      return err(io_message("the entry's compressed data is longer than its header declares"));
    }
  }
  if (crc_ != expected_crc_) return err(io_message("Invalid checksum"));
  return ok_unit;
}

}  // namespace qelvo::updater
