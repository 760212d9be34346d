// The compiled baseline catalog: reading, target lookup and the build's own dev catalog.
#include <gtest/gtest.h>

#include "build_constants_values.hpp"
#include "launcher-core/content_v2/catalog.hpp"
#include "support.hpp"

namespace qelvo::content_v2 {
namespace {

using testing::catalog_json;
using testing::catalog_text_of;

std::string load_error(const std::string& text) {
  auto r = load_compiled_catalog(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(CompiledCatalog, ReadsTheCatalogAndFindsEachKind) {
  const std::string text = testing::catalog_text();
  auto catalog = load_compiled_catalog(text);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->schemaVersion, 1u);
  EXPECT_EQ(catalog->catalogId, "velmoran-1.2.4.13-r208022");
  EXPECT_EQ(catalog->sourceArchive.size, 8811173607ULL);
  ASSERT_EQ(catalog->targets.size(), 4u);
  const std::pair<CatalogTargetKind, const char*> kinds[] = {
      {CatalogTargetKind::VelmoranExecutable, "pristine velmoran-executable"},
      {CatalogTargetKind::CryRenderD3d10, "pristine cry-render-d3d10"},
      {CatalogTargetKind::CrySystem, "pristine cry-system"},
      {CatalogTargetKind::GamePak, "pristine game-pak"}};
  for (const auto& [kind, content] : kinds) {
    auto id = catalog_target(text, kind);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id.value(), testing::file_identity(content));
  }
}

TEST(CompiledCatalog, TheDevCatalogOfThisBuildIsValid) {
  auto catalog = load_compiled_catalog(build_values::kBaselineCatalog);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->clientRevision, "r208022");
  for (CatalogTargetKind kind :
       {CatalogTargetKind::VelmoranExecutable, CatalogTargetKind::CryRenderD3d10,
        CatalogTargetKind::CrySystem, CatalogTargetKind::GamePak}) {
    EXPECT_TRUE(catalog_target(build_values::kBaselineCatalog, kind));
  }
}

TEST(CompiledCatalog, DuplicateAndMissingKindsAreNamed) {
  nlohmann::json twice = catalog_json();
  twice["targets"].push_back(twice["targets"][3]);
  const std::string text = catalog_text_of(twice);
  auto dup = catalog_target(text, CatalogTargetKind::GamePak);
  ASSERT_FALSE(dup);
  EXPECT_EQ(
      dup.error().text(),
      "launcher content v2 controlled baseline could not be loaded: duplicate GamePak target");
  EXPECT_TRUE(catalog_target(text, CatalogTargetKind::CrySystem));

  nlohmann::json without = catalog_json();
  without["targets"].erase(0);
  auto missing = catalog_target(catalog_text_of(without), CatalogTargetKind::VelmoranExecutable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "launcher content v2 controlled baseline could not be loaded: missing "
            "VelmoranExecutable target");
}

TEST(CompiledCatalog, OnlyWhitespaceMayFollowTheValue) {
  const std::string text = testing::catalog_text();
  EXPECT_EQ(load_error(text + " \t\r\n\n"), "ok");
  const std::string trailing = load_error(text + "x");
  EXPECT_TRUE(trailing.starts_with(
      "launcher content v2 controlled baseline could not be loaded: trailing characters at line "))
      << trailing;
}

TEST(CompiledCatalog, StrictMembersAndDigests) {
  const std::string prefix = "launcher content v2 controlled baseline could not be loaded: ";
  nlohmann::json extra = catalog_json();
  extra["notes"] = "x";
  EXPECT_TRUE(load_error(catalog_text_of(extra)).starts_with(prefix + "unknown field `notes`"));

  nlohmann::json missing = catalog_json();
  missing["sourceArchive"].erase("size");
  EXPECT_TRUE(load_error(catalog_text_of(missing)).starts_with(prefix + "missing field `size`"));

  std::string repeated = testing::catalog_text();
  repeated.replace(repeated.find("\"catalogId\""), 0, "\"catalogId\": \"x\",\n  ");
  EXPECT_TRUE(load_error(repeated).starts_with(prefix + "duplicate field `catalogId`"))
      << load_error(repeated);

  for (auto mutate : {+[](std::string& s) { s[0] = 'A'; }, +[](std::string& s) { s.pop_back(); }}) {
    nlohmann::json bad = catalog_json();
    std::string digest = bad["targets"][1]["sha256"];
    mutate(digest);
    bad["targets"][1]["sha256"] = digest;
    EXPECT_TRUE(load_error(catalog_text_of(bad))
                    .starts_with(prefix + "launcher content v2 SHA-256 is invalid at line "))
        << load_error(catalog_text_of(bad));
  }

  nlohmann::json unknown_kind = catalog_json();
  unknown_kind["targets"][0]["targetId"] = "velmoran-launcher";
  EXPECT_TRUE(load_error(catalog_text_of(unknown_kind))
                  .starts_with(prefix + "unknown variant `velmoran-launcher`"));

  nlohmann::json zero = catalog_json();
  zero["targets"][0]["size"] = 0;
  EXPECT_EQ(load_error(catalog_text_of(zero)), "ok");
}

}  // namespace
}  // namespace qelvo::content_v2
