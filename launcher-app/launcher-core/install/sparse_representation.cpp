#include "launcher-core/install/sparse_representation.hpp"

#include <cstring>
#include <vector>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/hash_pipeline.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::install {
namespace {

std::uint64_t little_endian_u64(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

Status<SparseError> read_exact_field(int fd, void* buffer, std::size_t n, const std::string& part) {
  auto got = platform::read_full(fd, buffer, n);
  if (!got) return err(SparseError::io(got.error()));
  if (got.value() != n) return err(SparseError::ended_early(part));
  return ok_unit;
}

Result<bool, SparseError> probe_trailing_byte(int fd) {
  char byte = 0;
  auto got = platform::read_some(fd, &byte, 1);
  if (!got) return err(SparseError::io(got.error()));
  return got.value() != 0;
}

Result<SparseRepresentation, SparseError> read_sparse_representation(
    const files::FileIdentity& signed_base, const files::FileIdentity& signed_final,
    const files::FileIdentity& signed_blob, const VerifiedBlob& blob) {
  if (signed_base.size == 0) return err(SparseError::artifact_invalid("signed base size is zero"));
  if (signed_final.size == 0) {
    return err(SparseError::artifact_invalid("signed final size is zero"));
  }
  if (signed_blob.size == 0) return err(SparseError::artifact_invalid("signed blob size is zero"));
  if (signed_blob.size > kSparseBlobLimit) {
    return err(SparseError::artifact_invalid("sparse representation exceeds its signed size limit"));
  }
  if (!(blob.identity == signed_blob)) {
    return err(SparseError::identity_mismatch("verified blob binding"));
  }
  auto opened = files::open_regular_file(blob.path);
  if (!opened) return err(SparseError::storage(opened.error()));
  if (opened->size != signed_blob.size) {
    return err(SparseError::size_mismatch("representation", signed_blob.size, opened->size));
  }
  const int fd = opened->fd.get();
  // Digest 0: the whole blob; digest 1: the payload.
  HashPipeline pipe(kSparseChunk);
  if (auto s = pipe.started(); !s) return err(SparseError::io(s.error()));
  const auto hash_bytes = [&pipe](const void* data, std::size_t n) {
    for (const char* p = static_cast<const char*>(data); n > 0;) {
      const std::size_t c = n < pipe.chunk() ? n : pipe.chunk();
      std::memcpy(pipe.buffer(), p, c);
      pipe.hash(c, 1);
      p += c;
      n -= c;
    }
  };
  unsigned char magic[16];
  if (auto r = read_exact_field(fd, magic, sizeof magic, "magic"); !r) return err(r.error());
  hash_bytes(magic, sizeof magic);
  if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != kSparseMagic) {
    return err(SparseError::invalid_magic());
  }
  unsigned char length_bytes[8];
  if (auto r = read_exact_field(fd, length_bytes, 8, "header length"); !r) return err(r.error());
  hash_bytes(length_bytes, 8);
  const std::uint64_t header_length = little_endian_u64(length_bytes);
  if (header_length < 1 || header_length > kSparseHeaderLimit) {
    return err(SparseError::header_invalid("header length is outside 1..=1 MiB"));
  }
  std::string header_bytes(header_length, '\0');
  if (auto r = read_exact_field(fd, header_bytes.data(), header_length, "header"); !r) {
    return err(r.error());
  }
  hash_bytes(header_bytes.data(), header_bytes.size());
  auto header = parse_sparse_header(header_bytes);
  if (!header) return err(SparseError::json(header.error().text()));
  if (auto valid = validate_sparse_header(header.value()); !valid) return err(valid.error());
  if (serialize_sparse_header(header.value()) != header_bytes) {
    return err(SparseError::header_not_canonical());
  }
  if (!(header->base == signed_base)) return err(SparseError::identity_mismatch("base header"));
  if (!(header->target == signed_final)) {
    return err(SparseError::identity_mismatch("target header"));
  }
  std::uint64_t payload_offset = 0;
  if (__builtin_add_overflow(header_length, std::uint64_t{24}, &payload_offset)) {
    return err(SparseError::overflow("payload offset"));
  }
  std::uint64_t representation_size = 0;
  if (__builtin_add_overflow(payload_offset, header->payloadSize, &representation_size)) {
    return err(SparseError::overflow("representation size"));
  }
  if (signed_blob.size < representation_size) return err(SparseError::ended_early("payload"));
  if (signed_blob.size > representation_size) return err(SparseError::trailing_data());
  for (std::uint64_t left = header->payloadSize; left > 0;) {
    const std::size_t n = left < kSparseChunk ? static_cast<std::size_t>(left) : kSparseChunk;
    if (auto r = read_exact_field(fd, pipe.buffer(), n, "payload"); !r) return err(r.error());
    pipe.hash(n, 3);
    left -= n;
  }
  auto trailing = probe_trailing_byte(fd);
  if (!trailing) return err(trailing.error());
  if (trailing.value()) return err(SparseError::trailing_data());
  auto payload_matches = pipe.finish_matches(header->payloadSha256, 1);
  if (!payload_matches) return err(SparseError::io(payload_matches.error()));
  if (!payload_matches.value()) return err(SparseError::identity_mismatch("payload"));
  auto blob_matches = pipe.finish_matches(signed_blob.sha256, 0);
  if (!blob_matches) return err(SparseError::io(blob_matches.error()));
  if (!blob_matches.value()) return err(SparseError::identity_mismatch("representation"));
  SparseRepresentation rep;
  rep.base = header->base;
  rep.target = header->target;
  rep.payloadSize = header->payloadSize;
  rep.payloadSha256 = header->payloadSha256;
  rep.appendLength = header->appendLength;
  rep.overwrites = std::move(header->overwrites);
  rep.payloadOffset = payload_offset;
  rep.blobSize = opened->size;
  rep.blob = std::move(opened->fd);
  return rep;
}

}  // namespace qelvo::install
