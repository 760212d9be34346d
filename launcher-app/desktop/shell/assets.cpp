/*
 * Finds an embedded page file by binary search and unpacks it into a buffer the caller owns.
 * Nothing is cached, so each load_asset call decompresses again.
 */
#include "desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace qelvo::shell {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, so a missing key can land on its
  // neighbour.
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Asset> load_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset(table, key);
  if (entry == nullptr) return std::nullopt;
  Asset asset;
  asset.content_type = std::string(entry->content_type);
  asset.bytes.resize(entry->original_size);
  // Passed in as the buffer's capacity and overwritten with the bytes produced, which exposes an
  // entry that unpacks short.
  size_t size = entry->original_size;
  if (BrotliDecoderDecompress(entry->compressed_size, entry->compressed, &size,
                              reinterpret_cast<uint8_t*>(asset.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->original_size)
    return std::nullopt;
  return asset;
}

}  // namespace qelvo::shell
