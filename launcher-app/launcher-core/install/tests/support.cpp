/*
 * Builds the sample data the install tests work on and implements PlainChecks, a plain form of the
 * checks the installer calls. Seeded bytes become three full files and a sparse game archive, and
 * a release then describes them by size and SHA-256. PlainChecks compares files on disk with those
 * identities and hands back open, stamped files, which later calls compare with their paths. Its
 * database_failure and receipt_outcome fields let a test force a result. Small helpers for
 * folders, shell commands and descriptor counts complete the set.
 */
#include "support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "platform/base/sha256.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::install::testing {

files::FileIdentity identity_of(std::string_view bytes) {
  return {bytes.size(), sha256::hex_of(bytes).value()};
}

// The standard fixes the output of mt19937_64, so a seed gives the same bytes on any platform.
// Each 64-bit value supplies up to eight bytes, lowest first. A size of 10 takes eight from the
// first value and two from the second.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t v = gen();
    for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

// Counts this process's descriptors that refer to the object at the path, matched by device and
// inode. lstat does not follow a link, so a link is not counted as its target. A missing path
// gives 0.
int descriptors_of(const std::string& path) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    const int fd = std::stoi(entry.path().filename().string());
    // A descriptor that cannot be examined is skipped. The one that the directory listing itself
    // uses is a different object and does not match.
    if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) ++count;
  }
  return count;
}

// Parents come before children because mkdir creates one level at a time. Results are ignored, so
// folders that already exist do no harm.
void make_client_folders(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/bin32").c_str(), 0755);
  ::mkdir((root + "/game").c_str(), 0755);
  ::mkdir((root + "/game/db").c_str(), 0755);
}

// Inside single quotes the shell treats everything literally except the quote itself. Each one
// closes the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'. Empty text
// becomes a pair of quotes and stays an argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Input comes from /dev/null so that a command cannot wait for the terminal. A command ended by a
// signal, or one that could not be started, gives -1 instead of an exit code.
int run_shell(const std::string& command) {
  const int status = std::system((command + " </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sparse_blob(std::string_view header_bytes, std::string_view payload) {
  std::string blob(kSparseMagic);
  std::uint64_t length = header_bytes.size();
  // The header length follows the magic as eight bytes, lowest first. A length of 300 is written
  // as 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<char>(length >> (8 * i)));
  blob += header_bytes;
  blob += payload;
  return blob;
}

// Derives the target, payload, header and blob from one edit list so that they agree. Base
// "abcdef" with "XY" at offset 2 and append "Z" gives target "abXYefZ", payload "XYZ" and append
// length 1.
SparseFixture make_sparse(std::string base, const std::vector<Overwrite>& overwrites,
                          std::string append) {
  SparseFixture f;
  f.target = base;
  for (const Overwrite& o : overwrites) {
    // An overwrite must lie inside the base. An offset beyond the end throws, and bytes running
    // past the end would lengthen the target.
    f.target.replace(o.offset, o.bytes.size(), o.bytes);
    f.payload += o.bytes;
    f.header.overwrites.push_back({o.offset, o.bytes.size()});
  }
  f.target += append;
  f.payload += append;
  f.base = std::move(base);
  f.header.schemaVersion = 1;
  f.header.format = "qelvo-sparse-v1";
  f.header.base = identity_of(f.base);
  f.header.target = identity_of(f.target);
  f.header.payloadSize = f.payload.size();
  f.header.payloadSha256 = sha256::hex_of(f.payload).value();
  f.header.appendLength = append.size();
  // Serialized after the last header field is set, since the blob carries these exact bytes.
  f.header_bytes = serialize_sparse_header(f.header);
  f.blob = sparse_blob(f.header_bytes, f.payload);
  return f;
}

ReleaseFiles sample_release_files(std::uint32_t seed, std::size_t pak_size) {
  ReleaseFiles r;
  r.compact = "compact database " + random_bytes(1000, seed);
  r.render = "render " + random_bytes(5000, seed + 1);
  r.system = "system " + random_bytes(3000, seed + 2);
  std::string base = random_bytes(pak_size, seed + 3);
  // The second overwrite is a quarter of the archive, capped at 200000 bytes. A size of 200000
  // puts 50000 bytes at offset 100000, and the append makes the target 200777 long. From 300 bytes
  // up, the two overwrites do not overlap.
  r.game_pak = make_sparse(std::move(base),
                           {{100, random_bytes(50, seed + 4)},
                            {pak_size / 2, random_bytes(200000 < pak_size / 4 ? 200000 : pak_size / 4, seed + 5)}},
                           random_bytes(777, seed + 6));
  return r;
}

content_v2::VerifiedRelease make_release(const ReleaseFiles& f, std::uint64_t sequence) {
  using content_v2::Artifact;
  using content_v2::RepresentationKind;
  content_v2::VerifiedRelease r;
  // The digest depends on the sequence and the compact file, so releases that differ in just
  // another file would share it.
  r.manifestSha256 = sha256::hex_of("release " + std::to_string(sequence) + f.compact).value();
  r.sequence = sequence;
  r.contentReleaseId = "release-" + std::to_string(sequence);
  r.transactionGroup = "group-a";
  const auto full = [](const char* id, TargetId t, const std::string& bytes) {
    Artifact a;
    a.artifactId = id;
    a.targetId = t;
    a.final = identity_of(bytes);
    a.representation.kind = RepresentationKind::Full;
    // A full file is delivered as it will be installed, so blob and final identity are the same.
    // The archive below needs separate identities for its result, base and blob.
    a.representation.blob = a.final;
    return a;
  };
  r.artifacts.push_back(full("a-compact", TargetId::ClientCompact, f.compact));
  r.artifacts.push_back(full("b-render", TargetId::CryRenderD3d10, f.render));
  r.artifacts.push_back(full("c-system", TargetId::CrySystem, f.system));
  Artifact pak;
  pak.artifactId = "d-pak";
  pak.targetId = TargetId::GamePak;
  pak.final = identity_of(f.game_pak.target);
  pak.representation.kind = RepresentationKind::SparseV1;
  pak.representation.base = identity_of(f.game_pak.base);
  pak.representation.blob = identity_of(f.game_pak.blob);
  r.artifacts.push_back(pak);
  return r;
}

// Has three outcomes: an error when storage fails, an empty optional when the file is missing or
// has other bytes, and otherwise the open file. Callers must test both layers.
Result<std::optional<VerifiedTargetFile>, ClientUpdateError> PlainChecks::verify_target_file(
    TargetId target, const std::string& path, const files::FileIdentity& expected,
    const ProgressSink&) {
  auto len = files::regular_file_len(path);
  if (!len) return err(ClientUpdateError::storage(len.error()));
  if (!len->has_value()) return std::optional<VerifiedTargetFile>{};
  auto opened = files::open_regular_file(path);
  if (!opened) return err(ClientUpdateError::storage(opened.error()));
  auto id = files::identity_of_open_file(opened.value(), path);
  if (!id) return err(ClientUpdateError::storage(id.error()));
  if (!(id.value() == expected)) return std::optional<VerifiedTargetFile>{};
  // The stamp comes from the descriptor that was just hashed, so it belongs to the verified file
  // even if the path has changed since.
  auto stamp = files::file_change_stamp_of(opened->fd.get());
  if (!stamp) return err(ClientUpdateError::storage(stamp.error()));
  ::lseek(opened->fd.get(), 0, SEEK_SET);
  return std::optional<VerifiedTargetFile>(
      VerifiedTargetFile{target, path, expected, stamp.value(), std::move(opened->fd)});
}

Result<VerifiedTargetFile, ClientUpdateError> PlainChecks::verify_target_at_path(
    const std::string& root, PreparedTarget stage, const ProgressSink& progress) {
  const TargetId t = stage.file.target;
  const std::string target_path = managed_target_path(root, t);
  auto from = files::split_parent(stage.file.path);
  auto to = files::split_parent(target_path);
  auto from_dir = files::open_directory_checked(from->parent);
  if (!from_dir) return err(ClientUpdateError::storage(from_dir.error()));
  auto to_dir = files::open_directory_checked(to->parent);
  if (!to_dir) return err(ClientUpdateError::storage(to_dir.error()));
  // The rename replaces the old target in one step. It happens before the check, so a mismatch
  // below leaves the new file at the target path.
  if (auto moved = platform::rename_replacing(from_dir->get(), from->name, to_dir->get(), to->name);
      !moved) {
    return err(ClientUpdateError::io(moved.error()));
  }
  auto verified = verify_target_file(t, target_path, stage.file.identity, progress);
  if (!verified) return err(std::move(verified.error()));
  if (!verified->has_value()) return err(ClientUpdateError::prepared_target_mismatch(t));
  return std::move(**verified);
}

Status<ClientUpdateError> PlainChecks::reopen_unchanged_file(const VerifiedTargetFile& file) {
  auto opened = files::open_regular_file(file.path);
  if (!opened) return err(ClientUpdateError::storage(opened.error()));
  auto stamp = files::file_change_stamp_of(opened->fd.get());
  if (!stamp) return err(ClientUpdateError::storage(stamp.error()));
  // Compares the stamp without hashing, so a new file with identical bytes still counts as
  // changed.
  if (!(stamp.value() == file.stamp)) {
    return err(ClientUpdateError::prepared_target_changed(file.target));
  }
  return ok_unit;
}

Result<sha256::StreamDigest, ClientUpdateError> PlainChecks::hash_target_with_progress(
    int fd, TargetId, std::uint64_t expected_size, bool, const ProgressSink&) {
  // The limit is one above the expected size, leaving room for a surplus byte to show. For 5
  // expected bytes it is 6.
  auto r = sha256::hash_descriptor(fd, expected_size + 1);
  if (!r) return err(ClientUpdateError::io(r.error()));
  return r.value();
}

std::optional<std::string> PlainChecks::check_client_database(const std::string&) {
  return database_failure;
}

ReceiptOutcome PlainChecks::record_verification_receipt(const std::string& receipt_path,
                                                        const content_v2::VerifiedRelease&,
                                                        const std::string& root_digest,
                                                        const files::FileIdentity& identity,
                                                        const files::FileChangeStamp&,
                                                        const std::optional<files::FileSystemTime>&) {
  // A forced outcome returns before the write, so no receipt appears on disk in that case.
  if (receipt_outcome) return *receipt_outcome;
  if (auto w = files::write_file_atomically(receipt_path, root_digest + " " + identity.sha256);
      !w) {
    return ReceiptOutcome{ReceiptOutcome::Kind::Failed, w.error().text()};
  }
  return ReceiptOutcome{};
}

}  // namespace qelvo::install::testing
