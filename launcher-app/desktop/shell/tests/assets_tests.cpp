/*
 * Compares the embedded page files and icons with what they should hold. The page tests look
 * entries up with find_asset, which gives the stored entry, and load_asset, which gives the
 * unpacked bytes, and compare them with the source tree or a list of types. A hand-made table
 * covers damaged data, and the icon test reads the PNG and ICO headers byte by byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/shell/assets.hpp"

namespace fs = std::filesystem;

namespace qelvo::shell {
namespace {

// Reads in binary mode so the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, EveryPageFileIsEmbeddedUnderItsKey) {
  const fs::path ui = fs::path(QELVO_SOURCE_DIR) / "launcher-app" / "ui";
  const AssetTable& table = launcher_ui_assets();
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    // generic_string writes forward slashes on any platform, which is the form the keys have.
    std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    keys.insert(key);
    auto asset = load_asset(table, key);
    ASSERT_TRUE(asset.has_value()) << key;
    EXPECT_EQ(asset->bytes, read_all(entry.path())) << key;
    const AssetEntry* raw = find_asset(table, key);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->original_size, asset->bytes.size());
  }
  // The loop proves that the files are in the table; equal counts prove that the table has nothing
  // besides them.
  EXPECT_EQ(table.entries.size(), keys.size());
  // Strictly rising keys mean the table is sorted and holds no key twice.
  for (size_t i = 1; i < table.entries.size(); ++i)
    EXPECT_LT(table.entries[i - 1].key, table.entries[i].key);
}

TEST(Assets, ContentTypesFollowTheFileKind) {
  const AssetTable& table = launcher_ui_assets();
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/theme.js", "text/javascript; charset=utf-8"},
      {"/password-reset.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/corvane-mark.svg", "image/svg+xml"},
      {"/assets/corvane-coast.webp", "image/webp"},
      {"/assets/pelidor.webp", "image/webp"},
      {"/assets/cormorant-garamond-500-normal.woff2", "font/woff2"},
      {"/assets/manrope-latin-variable.woff2", "font/woff2"},
      {"/assets/manrope-license.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Every listed file is part of the page: one that is gone from the table is a failure.
    const AssetEntry* entry = find_asset(table, c.key);
    if (entry == nullptr) {
      ADD_FAILURE() << c.key << " is not in the embedded page";
      continue;
    }
    EXPECT_EQ(entry->content_type, c.type) << c.key;
  }
}

TEST(Assets, UnknownOrDamagedEntriesGiveNothing) {
  const AssetTable& table = launcher_ui_assets();
  EXPECT_EQ(load_asset(table, "/nope.html"), std::nullopt);
  // Keys start with a slash, so the bare file name is unknown.
  EXPECT_EQ(load_asset(table, "index.html"), std::nullopt);
  EXPECT_EQ(load_asset(table, ""), std::nullopt);

  static const unsigned char not_brotli[] = {0xff, 0xff, 0xff, 0xff};
  const AssetEntry entries[] = {
      {"/bad", "text/plain", not_brotli, sizeof not_brotli, 10},
  };
  AssetTable bad{std::span<const AssetEntry>(entries)};
  // The entry is found although its bytes do not unpack, so a successful find_asset does not
  // promise that load_asset gives an asset.
  EXPECT_NE(find_asset(bad, "/bad"), nullptr);
  EXPECT_EQ(load_asset(bad, "/bad"), std::nullopt);
}

TEST(Assets, IconsHoldSixPngSizes) {
  const AssetTable& icons = launcher_icon_assets();
  // Every build makes the icons (the configure step stops without the tools): the window shows one.
  EXPECT_EQ(icons.entries.size(), 2u);
  auto png = load_asset(icons, "/icon.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_GE(png->bytes.size(), 24u);
  EXPECT_EQ(png->bytes.compare(1, 3, "PNG"), 0);
  // Each byte goes through uint8_t first: a plain char may be signed, and a byte from 0x80 up
  // would then spread ones over the higher bits.
  auto be32 = [](const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  };
  // In a PNG the header chunk comes first, with the width at byte 16 and the height at byte 20,
  // both big-endian.
  EXPECT_EQ(be32(png->bytes, 16), 256u);
  EXPECT_EQ(be32(png->bytes, 20), 256u);
  EXPECT_EQ(uint8_t(png->bytes[25]), 6u);  // colour type: RGBA

  auto ico = load_asset(icons, "/icon.ico");
  ASSERT_TRUE(ico.has_value());
  const std::string& b = ico->bytes;
  // Six bytes of ICO header and six directory entries of 16 bytes make 102 bytes, which the reads
  // of the directory below rely on.
  ASSERT_GE(b.size(), 6u + 6 * 16);
  auto le16 = [&](size_t at) {
    return unsigned(uint8_t(b[at])) | (unsigned(uint8_t(b[at + 1])) << 8);
  };
  auto le32 = [&](size_t at) { return uint32_t(le16(at)) | (uint32_t(le16(at + 2)) << 16); };
  // The ICO header is three little-endian words: a reserved zero, 1 for icons, and the number of
  // images.
  EXPECT_EQ(le16(0), 0u);
  EXPECT_EQ(le16(2), 1u);
  ASSERT_EQ(le16(4), 6u);
  const unsigned sizes[] = {16, 32, 48, 64, 128, 256};
  for (int i = 0; i < 6; ++i) {
    size_t entry = 6 + 16 * size_t(i);
    // The width has a single byte, so 256 does not fit and is stored as 0.
    unsigned w = uint8_t(b[entry]) == 0 ? 256 : uint8_t(b[entry]);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(le16(entry + 6), 32u);
    uint32_t size = le32(entry + 8), offset = le32(entry + 12);
    // The offset is widened before the addition, so with a 64-bit size_t two large 32-bit values
    // cannot wrap round and pass the check.
    ASSERT_LE(size_t(offset) + size, b.size());
    EXPECT_EQ(b.compare(offset, 8, "\x89PNG\r\n\x1a\n"), 0) << sizes[i];
    EXPECT_EQ(be32(b, offset + 16), sizes[i]);
  }
}

}  // namespace
}  // namespace qelvo::shell
