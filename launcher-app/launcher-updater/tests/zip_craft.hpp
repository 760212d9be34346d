// A small ZIP writer for tests that need archives no ordinary tool writes: central-directory
// records that disagree with their local headers, records that share one local header, names with
// NUL or ill-formed bytes, sizes that understate an entry's data, and entries that lie inside
// another entry's data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::updater::testing {

struct ZipSpec {
  std::string name;                       // the name in the central directory
  std::string content;                    // the entry's data
  std::optional<std::string> local_name;  // the local header's name when it differs
  bool deflate = true;
  bool utf8_flag = false;                      // general-purpose bit 11
  std::optional<std::uint32_t> declared_size;  // uncompressed size in both headers
  int shares_local_of = -1;  // index of an earlier entry whose local header this record names
  // Index of an earlier stored entry whose data begins with this entry's local header and data
  // (craft_local_entry): the record names that header, and nothing of its own is written.
  int inside_data_of = -1;
};

namespace zip_detail {

inline void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

inline std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr std::uint32_t kLocalHeaderSize = 30;

// Where an entry's local header lies and what both of its headers declare.
struct Placed {
  std::uint32_t offset = 0;
  std::uint32_t crc = 0;
  std::uint32_t csize = 0;
  std::uint32_t usize = 0;
};

inline std::string entry_data(const ZipSpec& e) {
  return e.deflate ? raw_deflate(e.content) : e.content;
}

inline Placed placed_at(const ZipSpec& e, std::uint32_t offset) {
  Placed p;
  p.offset = offset;
  p.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size()));
  p.csize = static_cast<std::uint32_t>(entry_data(e).size());
  p.usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.content.size()));
  return p;
}

// The fields both headers share, from "version needed" to the extra field's length.
inline void put_shared(std::string& out, const ZipSpec& e, const Placed& p,
                       const std::string& name) {
  put16(out, 20);
  put16(out, e.utf8_flag ? 0x0800 : 0);
  put16(out, e.deflate ? 8 : 0);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, p.crc);
  put32(out, p.csize);
  put32(out, p.usize);
  put16(out, static_cast<unsigned>(name.size()));
  put16(out, 0);
}

}  // namespace zip_detail

// One entry's local header followed by its data, as they lie in an archive.
inline std::string craft_local_entry(const ZipSpec& e) {
  std::string out;
  zip_detail::put32(out, 0x04034b50);
  zip_detail::put_shared(out, e, zip_detail::placed_at(e, 0), e.local_name.value_or(e.name));
  out += e.local_name.value_or(e.name);
  out += zip_detail::entry_data(e);
  return out;
}

// The archive's bytes: local headers and data in the order given, then the central directory in
// `central_order` (indexes; default the same order). Records with shares_local_of point at that
// entry's local header; records with inside_data_of point at the start of that entry's data.
inline std::string craft_zip_bytes(const std::vector<ZipSpec>& entries,
                                   std::vector<std::size_t> central_order = {}) {
  using zip_detail::Placed;
  using zip_detail::put16;
  using zip_detail::put32;
  std::string out;
  std::vector<Placed> placed;
  for (const ZipSpec& e : entries) {
    if (e.shares_local_of >= 0) {
      placed.push_back(placed[static_cast<std::size_t>(e.shares_local_of)]);
      continue;
    }
    if (e.inside_data_of >= 0) {
      const auto outer = static_cast<std::size_t>(e.inside_data_of);
      const std::size_t outer_name = entries[outer].local_name.value_or(entries[outer].name).size();
      placed.push_back(zip_detail::placed_at(e, placed[outer].offset +
                                                    zip_detail::kLocalHeaderSize +
                                                    static_cast<std::uint32_t>(outer_name)));
      continue;
    }
    placed.push_back(zip_detail::placed_at(e, static_cast<std::uint32_t>(out.size())));
    out += craft_local_entry(e);
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  if (central_order.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) central_order.push_back(i);
  }
  for (std::size_t i : central_order) {
    const ZipSpec& e = entries[i];
    const Placed& p = placed[i];
    const bool directory = !e.name.empty() && e.name.back() == '/';
    put32(out, 0x02014b50);
    put16(out, (3u << 8) | 20u);
    zip_detail::put_shared(out, e, p, e.name);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, directory ? ((040755u << 16) | 0x10u) : (0100755u << 16));
    put32(out, p.offset);
    out += e.name;
  }
  const std::uint32_t cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(central_order.size()));
  put16(out, static_cast<unsigned>(central_order.size()));
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace qelvo::updater::testing
