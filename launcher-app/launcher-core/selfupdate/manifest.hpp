// The launcher update manifest of the update channel: its records and keys, reading with the
// strict JSON reader, its JSON value for the canonical comparison, the canonical writer shared
// with the update pin, the manifest rules, and the release a passed check keeps for the install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher-core/selfupdate/error.hpp"
#include "platform/base/json.hpp"

namespace qelvo::selfupdate {

inline constexpr std::string_view kUpdateProduct = "qelvo-launcher";
inline constexpr std::string_view kUpdateChannel = "production";
inline constexpr std::string_view kLinuxPlatformKey = "linux-x86_64";
inline constexpr std::string_view kWindowsPlatformKey = "windows-i686";
inline constexpr std::string_view kLinuxArchiveName = "qelvo-launcher-linux-x86_64.tar.gz";
inline constexpr std::string_view kWindowsArchiveName = "qelvo-launcher-windows-i686.zip";

struct LauncherArchive {
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // as the manifest gives it; compared byte for byte by the download
  bool operator==(const LauncherArchive&) const = default;
};

struct LauncherUpdatePlatforms {
  LauncherArchive linux_x86_64;
  LauncherArchive windows_i686;
  bool operator==(const LauncherUpdatePlatforms&) const = default;
};

struct LauncherUpdateManifest {
  std::uint32_t schemaVersion = 0;
  std::string product;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string version;
  LauncherUpdatePlatforms platforms;
  bool operator==(const LauncherUpdateManifest&) const = default;
};

// The release a check accepted, kept for the install (from the windows-i686 archive).
struct LauncherUpdateRelease {
  std::uint64_t size = 0;
  std::string filename;
  std::string sha256;
  std::uint64_t sequence = 0;
  std::string version;
  std::string manifestSha256;  // SHA-256 of the signed manifest bytes, final LF included
  bool operator==(const LauncherUpdateRelease&) const = default;
};

// Reads the manifest from its JSON text (the signed bytes without their final LF): every key
// required, no other key, exact number ranges, nothing after the value; else the Json error with
// the reader's description and position.
UpdateResult<LauncherUpdateManifest> read_launcher_update_manifest(std::string_view text);

// The manifest as a JSON value (numbers unsigned, texts as strings).
json::Value launcher_update_manifest_json(const LauncherUpdateManifest& manifest);

// Appends the canonical form of `value` (compact, object keys in bytewise order, ASCII strings
// only) to `out`; NotCanonical when a key or text holds a byte of 0x80 or above (then `out` is
// unchanged). Callers append the one final LF themselves.
UpdateStatus write_canonical_json(const json::Value& value, std::string& out);

// The manifest rules in their order; the first failure wins.
UpdateStatus validate_launcher_update_manifest(const LauncherUpdateManifest& manifest);

// The pending release of a manifest that passed every check.
LauncherUpdateRelease launcher_update_release(const LauncherUpdateManifest& manifest,
                                              std::string manifest_sha256);

}  // namespace qelvo::selfupdate
