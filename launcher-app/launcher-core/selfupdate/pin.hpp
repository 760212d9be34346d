// The update pin, "launcher-update-v1-pin.json" in the data folder: the highest update manifest
// sequence this installation accepted, that manifest's digest and the trust key it was accepted
// under, in canonical JSON plus one LF. It only grows, so an older release is never offered again
// and one sequence never stands for two signed documents. Read and written through the safe-file
// layer; a failed check leaves the file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher-core/selfupdate/error.hpp"
#include "launcher-core/selfupdate/manifest.hpp"

namespace qelvo::selfupdate {

inline constexpr std::uint64_t kPinSizeLimit = 4096;

struct LauncherUpdatePin {
  std::uint32_t schemaVersion = 1;
  std::string product;
  std::string channel;
  std::string keySha256;
  std::uint64_t highestSequence = 0;
  std::string manifestSha256;
  bool operator==(const LauncherUpdatePin&) const = default;
};

// The canonical bytes plus one LF.
UpdateResult<std::string> serialize_launcher_update_pin(const LauncherUpdatePin& pin);

// Accepts the offered release against the pin at `pin_path` (in a folder it creates when missing):
// no pin, or a higher sequence, writes a new pin naming the release; the same sequence with the
// same manifest digest passes without writing; a lower sequence is a rollback; the same sequence
// with another digest is conflicting bytes; a pin of another trust key is refused. A pin that is
// not exactly its own canonical form plus one LF is PinState; one the reader refuses is Json.
UpdateStatus check_launcher_update_pin(const std::string& pin_path,
                                       const LauncherUpdateRelease& release,
                                       std::string_view key_sha256);

}  // namespace qelvo::selfupdate
