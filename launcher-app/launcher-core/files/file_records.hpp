// The small value types that the file checks share, with their JSON forms: file identities, change
// stamps, managed target ids and client platforms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::files {

// A file's content named by its length and SHA-256 (64 lower-case hexadecimal digits).
struct FileIdentity {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileIdentity&) const = default;
};

// What the file system reports about one file object; equal stamps mean the file was, as far as
// the file system can tell, not touched in between.
struct UnixChangeStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t link_count = 0;
  bool operator==(const UnixChangeStamp&) const = default;
};
// Read and written only (stamps of the other platform's builds); never taken here.
struct WindowsChangeStamp {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t created = 0;  // raw file times (100 ns since 1601)
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t link_count = 0;
  bool operator==(const WindowsChangeStamp&) const = default;
};
// A Unix stamp never equals a Windows one (variant comparison).
using FileChangeStamp = std::variant<UnixChangeStamp, WindowsChangeStamp>;
std::uint64_t stamp_size(const FileChangeStamp& stamp);

// A moment by the clock of the file system that stamps a file (which may be another machine's, or
// run a coarser tick than this machine's): seconds and nanoseconds since 1970-01-01 00:00 UTC.
struct FileSystemTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileSystemTime&) const = default;
};

// The Unix stamp of an open file (fstat); does not move the file position. Failure: Io.
Result<FileChangeStamp, ContentFileError> file_change_stamp_of(int fd);

// The four managed client files, in their sort order.
enum class TargetId : std::uint8_t { ClientCompact, CryRenderD3d10, CrySystem, GamePak };
inline constexpr std::array<TargetId, 4> kTargetIds{
    TargetId::ClientCompact, TargetId::CryRenderD3d10, TargetId::CrySystem, TargetId::GamePak};
// "client-compact", "cry-render-d3d10", "cry-system", "game-pak".
std::string_view target_id_json(TargetId t);
// "game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll", "bin32/crysystem.dll", "game_pak".
std::string_view target_relative_path(TargetId t);

enum class ClientPlatform : std::uint8_t { Windows, LinuxProton };
// "windows", "linux-proton".
std::string_view client_platform_json(ClientPlatform p);
// "Windows", "LinuxProton".
std::string_view client_platform_name(ClientPlatform p);

// The invalid-digest text of content verification, also the reader's message for a bad digest.
inline constexpr std::string_view kInvalidSha256Text = "launcher content v2 SHA-256 is invalid";

// Readers: the strict JSON reader's errors and messages ("struct FileIdentity", "internally tagged
// enum FileChangeStamp", ...). A FileIdentity is an object with exactly size and sha256 (any order)
// or a two-element array; a stamp needs "platform" ("windows"/"unix") and every field of its
// variant exactly once; target ids and platforms are their exact strings (or a one-member object
// with that key and a null value).
Result<FileIdentity, json::Error> read_file_identity(const json::Value& v);
Result<FileChangeStamp, json::Error> read_file_change_stamp(const json::Value& v);
Result<TargetId, json::Error> read_target_id(const json::Value& v);
Result<ClientPlatform, json::Error> read_client_platform(const json::Value& v);

// JSON values in the written member order ({"size":..,"sha256":..}; {"platform":"unix",...}).
json::Value file_identity_json(const FileIdentity& identity);
json::Value file_change_stamp_json(const FileChangeStamp& stamp);
// Member writers: append one member to an object being built (written with json::write_compact).
void write_file_identity_field(json::Value& object, std::string_view name,
                               const FileIdentity& identity);
void write_target_id_field(json::Value& object, TargetId target);           // "targetId"
void write_stamp_field(json::Value& object, const FileChangeStamp& stamp);  // "stamp"

}  // namespace qelvo::files
