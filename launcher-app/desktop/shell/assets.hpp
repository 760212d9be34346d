// The embedded page files: each entry keyed "/" + its path inside the page folder, stored
// Brotli-compressed with its original size and the Content-Type it is served with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qelvo::shell {

struct AssetEntry {
  std::string_view key;           // "/index.html", "/assets/corvane-coast.webp", ...
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  const unsigned char* compressed = nullptr;
  std::size_t compressed_size = 0;
  std::size_t original_size = 0;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key (bytewise)
};

struct Asset {
  std::string content_type;
  std::string bytes;  // decompressed
};

// The entry with exactly this key, or nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The decompressed bytes of the entry with this key; none for an unknown key or an entry that does
// not decompress to exactly its recorded size.
std::optional<Asset> load_asset(const AssetTable& table, std::string_view key);

// From the library desktop_assets: the launcher's own page (every file of the interface folder),
// and its icons ("/icon.png", "/icon.ico"; empty when the build could not make them).
const AssetTable& launcher_ui_assets();
const AssetTable& launcher_icon_assets();

}  // namespace qelvo::shell
