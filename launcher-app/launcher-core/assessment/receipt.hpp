// The game archive verification receipt, "game-pak-verification-v1.json" in the launcher's data
// folder: the identity the game archive of one client folder was found to have for one accepted
// release, with the archive's change stamp when it was hashed. While the archive's current stamp
// equals the stored one (device, inode, size, modification and status-change times, link count),
// the stored identity stands in for hashing the archive again; any touch, replacement, new hard
// link or size change moves the stamp and forces hashing.
//
// A stamp proves nothing about a change within one timestamp tick of the archive's last write: the
// file system may give that change the very times the stamp holds (the FAT family keeps one time
// on a 2 s tick). So the receipt also holds "hashedAfter", a moment by the client drive's own clock
// taken before the archive was read for the identity, and it vouches only for a stamp whose times
// all lie more than kTimestampTick before that moment (a "racily clean" stamp is hashed again, and
// the receipt recorded again after that hash vouches once the archive's times have settled). An
// archive that an install or recovery has just moved into place is hashed only once its times have
// settled (receipt_moment.hpp), so the receipt recorded after the install vouches at once.
//
// File format: one compact ASCII JSON object with exactly the members schemaVersion,
// manifestSha256, sequence, platform, clientRootSha256, targetId, identity, stamp in this order,
// then hashedAfter ({"seconds":S,"nanoseconds":N}) when the moment is known, then one LF; at most
// 4096 bytes. A receipt without hashedAfter (one written before the member existed, or where the
// clock of the drive could not be read) is read as before and never vouches. A file that is not
// byte for byte its own re-serialisation is invalid. The file is only ever replaced whole
// (crash-safe replacement), never edited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/files/file_records.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::assessment {

using files::ClientPlatform;
using files::FileChangeStamp;
using files::FileIdentity;
using files::FileSystemTime;
using files::TargetId;

inline constexpr std::uint64_t kReceiptSizeLimit = 4096;
// The coarsest timestamp tick of the drives a client folder may be on (the FAT family's 2 s); it
// also covers the lag of the kernel's coarse clock behind the exact one.
inline constexpr std::chrono::seconds kTimestampTick{2};

struct VerificationReceipt {
  std::uint32_t schemaVersion = 1;
  std::string manifestSha256;
  std::uint64_t sequence = 0;
  ClientPlatform platform = ClientPlatform::Windows;
  std::string clientRootSha256;
  TargetId targetId = TargetId::GamePak;
  FileIdentity identity;
  FileChangeStamp stamp;
  std::optional<FileSystemTime> hashedAfter;
  bool operator==(const VerificationReceipt&) const = default;
};

// What a receipt vouches for: the candidate's position, and the receipt's moment (carried on with
// the file, so a receipt recorded again for it vouches as this one did).
struct ReceiptVouch {
  std::size_t candidate = 0;
  FileSystemTime hashed_after;
};

class VerificationReceiptError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,  // "the game archive verification receipt is invalid"
    Access,   // "the game archive verification receipt could not be accessed: <file error text>"
  };
  static VerificationReceiptError invalid() { return VerificationReceiptError(Kind::Invalid, {}); }
  static VerificationReceiptError access(std::string text) {
    return VerificationReceiptError(Kind::Access, std::move(text));
  }
  Kind kind() const { return kind_; }
  // Access: the file layer's text.
  const std::string& detail() const { return detail_; }
  std::string text() const;

 private:
  VerificationReceiptError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Appends the member "schemaVersion" with a plain decimal value.
void write_schema_version_field(json::Value& object, std::uint32_t value);

// The exact file bytes; Invalid when the JSON text exceeds 4095 bytes or a byte is not ASCII.
Result<std::string, VerificationReceiptError> verification_receipt_bytes(
    const VerificationReceipt& receipt);

// None when no file is there. A bounded-read failure (unsafe path, size outside 1..=4096, changed
// while read, I/O) is Access; anything but the canonical bytes is Invalid. schemaVersion and
// targetId are not judged here.
Result<std::optional<VerificationReceipt>, VerificationReceiptError> read_verification_receipt(
    const std::string& receipt_path);

// Writes the receipt for the release (its manifestSha256, sequence and platform), the client-root
// digest, the identity, the stamp and the moment before the hash (none: unknown), with
// schemaVersion 1 and targetId "game-pak", through the crash-safe replacement. A zero identity
// size, or one that differs from the stamp's size, is Invalid and leaves an existing file
// unchanged; a write failure is Access.
Status<VerificationReceiptError> record_verification_receipt(
    const std::string& receipt_path, const content_v2::VerifiedRelease& release,
    const std::string& client_root_sha256, const FileIdentity& identity,
    const FileChangeStamp& stamp, const std::optional<FileSystemTime>& hashed_after);

// Whether every time of `stamp` lies more than kTimestampTick before `moment` (a Unix stamp's
// modification and status-change times; a stamp of the other platform never does).
bool stamp_settled_before(const FileChangeStamp& stamp, const FileSystemTime& moment);

// How much later than `moment` a moment of the same clock must be for `stamp` to have settled
// before it: zero when it already has; none for a stamp of the other platform, which never does.
std::optional<std::chrono::nanoseconds> time_until_settled(const FileChangeStamp& stamp,
                                                           const FileSystemTime& moment);

// The first candidate equal to the receipt's identity, when the receipt is readable and has
// schemaVersion 1, the release's manifestSha256, sequence and platform, this client-root digest,
// targetId "game-pak", a stamp equal to `current_stamp`, an identity size equal to the stamp's size,
// and a hashedAfter moment that the stamp settled before. Otherwise (also on any read failure)
// none: the caller hashes.
std::optional<ReceiptVouch> reuse_verification_receipt(
    const std::string& receipt_path, const content_v2::VerifiedRelease& release,
    const std::string& client_root_sha256, std::span<const FileIdentity> candidates,
    const FileChangeStamp& current_stamp);

// Removes the receipt file if one is there (a folder or link at the path is refused before
// anything is deleted); failures are Access with the file layer's text.
Status<VerificationReceiptError> discard_file(const std::string& receipt_path);

}  // namespace qelvo::assessment
