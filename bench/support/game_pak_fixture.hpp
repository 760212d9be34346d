// The game archive fixture of the install and update benchmarks: a pseudo-random pristine base, a
// sparse-v1 blob that rewrites 64 spread ranges of 256 KiB and appends 16 MiB, and the target
// checks the sparse installation calls (a re-open that compares the file's stamp; nothing else is
// reached).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Writes `size` pseudo-random bytes to `path` and gives their identity.
inline files::FileIdentity write_random(const std::string& path, std::uint64_t size,
                                        std::uint64_t seed) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<std::uint64_t> block(1 << 17);
  std::mt19937_64 gen(seed);
  sha256::Hasher h;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    const std::size_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    h.update(block.data(), n);
    if (!platform::write_all(fd.get(), block.data(), n)) die("write failed");
    done += n;
  }
  return {size, sha256::to_hex(h.finish().value())};
}

inline std::string hex_of_file(const std::string& path) {
  auto opened = files::open_regular_file(path);
  if (!opened) die(opened.error().text());
  auto id = files::identity_of_open_file(opened.value(), path);
  if (!id) die(id.error().text());
  return id->sha256;
}

struct GamePakFixture {
  files::FileIdentity base;    // at folder/base
  files::FileIdentity blob;    // at folder/blob
  install::SparseHeader header;
};

// Writes folder/base (`size` bytes), folder/payload and folder/blob.
inline GamePakFixture write_game_pak_fixture(const std::string& folder, std::uint64_t size) {
  const auto at = [&](const char* name) { return folder + "/" + name; };
  GamePakFixture f;
  f.base = write_random(at("base"), size, 1);
  std::vector<install::SparseOverwrite> overwrites;
  const std::uint64_t stride = size / 64;
  for (std::uint64_t i = 0; i < 64; ++i) overwrites.push_back({i * stride + 4096, 262144});
  const std::uint64_t append = 16 << 20;
  const std::uint64_t payload_size = 64 * 262144 + append;
  const files::FileIdentity payload = write_random(at("payload"), payload_size, 2);
  sha256::Hasher target_hash;
  {
    // The target's digest, streamed from the base and the payload.
    platform::UniqueFd b(::open(at("base").c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd p(::open(at("payload").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    std::uint64_t pos = 0;
    const auto copy = [&](int fd, std::uint64_t n, bool keep) {
      while (n > 0) {
        const std::size_t c = std::min<std::uint64_t>(n, buf.size());
        if (platform::read_full(fd, buf.data(), c).value() != c) die("short read");
        if (keep) target_hash.update(buf.data(), c);
        n -= c;
      }
    };
    for (const auto& o : overwrites) {
      copy(b.get(), o.offset - pos, true);
      copy(b.get(), o.length, false);
      copy(p.get(), o.length, true);
      pos = o.offset + o.length;
    }
    copy(b.get(), size - pos, true);
    copy(p.get(), append, true);
  }
  f.header.schemaVersion = 1;
  f.header.format = "qelvo-sparse-v1";
  f.header.base = f.base;
  f.header.target = {size + append, sha256::to_hex(target_hash.finish().value())};
  f.header.payloadSize = payload_size;
  f.header.payloadSha256 = payload.sha256;
  f.header.overwrites = overwrites;
  f.header.appendLength = append;
  {
    const std::string h = install::serialize_sparse_header(f.header);
    std::string prefix(install::kSparseMagic);
    for (int i = 0; i < 8; ++i) {
      prefix.push_back(static_cast<char>(static_cast<std::uint64_t>(h.size()) >> (8 * i)));
    }
    prefix += h;
    platform::UniqueFd out(
        ::open(at("blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!platform::write_all(out.get(), prefix.data(), prefix.size())) die("write failed");
    platform::UniqueFd p(::open(at("payload").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = platform::read_some(p.get(), buf.data(), buf.size());
      if (!n || n.value() == 0) break;
      if (!platform::write_all(out.get(), buf.data(), n.value())) die("write failed");
    }
  }
  f.blob = {static_cast<std::uint64_t>(std::filesystem::file_size(at("blob"))),
            hex_of_file(at("blob"))};
  return f;
}

// The re-check the binding step asks for: the path still names a file with the same stamp.
class StampChecks : public install::TargetChecks {
 public:
  Result<std::optional<install::VerifiedTargetFile>, install::ClientUpdateError> verify_target_file(
      install::TargetId, const std::string&, const files::FileIdentity&,
      const install::ProgressSink&) override {
    return std::optional<install::VerifiedTargetFile>{};
  }
  Result<install::VerifiedTargetFile, install::ClientUpdateError> verify_target_at_path(
      const std::string&, install::PreparedTarget, const install::ProgressSink&) override {
    return err(install::ClientUpdateError::size_overflow());
  }
  Status<install::ClientUpdateError> reopen_unchanged_file(
      const install::VerifiedTargetFile& f) override {
    auto opened = files::open_regular_file(f.path);
    if (!opened) return err(install::ClientUpdateError::storage(opened.error()));
    auto stamp = files::file_change_stamp_of(opened->fd.get());
    if (!stamp || !(stamp.value() == f.stamp)) {
      return err(install::ClientUpdateError::prepared_target_changed(f.target));
    }
    return ok_unit;
  }
  Result<sha256::StreamDigest, install::ClientUpdateError> hash_target_with_progress(
      int, install::TargetId, std::uint64_t, bool, const install::ProgressSink&) override {
    return err(install::ClientUpdateError::size_overflow());
  }
  std::optional<std::string> check_client_database(const std::string&) override { return {}; }
  install::ReceiptOutcome record_verification_receipt(const std::string&,
                                                      const content_v2::VerifiedRelease&,
                                                      const std::string&,
                                                      const files::FileIdentity&,
                                                      const files::FileChangeStamp&,
                                                      const std::optional<files::FileSystemTime>&) override {
    return {};
  }
};

}  // namespace qelvo::bench
