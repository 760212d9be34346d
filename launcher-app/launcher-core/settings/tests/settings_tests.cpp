#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher-core/settings/settings.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::settings {
namespace {

namespace fs = std::filesystem;

const SettingsConstants kConstants{
    "https://api.example.test/",
    "login.example.test",
    "https://dev-api.example.test/",
    "dev-login.example.test",
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qelvo-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    fs::create_directory(data_);
    path_ = (data_ / "settings.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string temp() const { return (data_ / ".settings.json.qelvo-new").string(); }

  // The text of the load's error, or "<ok>".
  std::string load_text(std::string_view file) {
    write(path_, file);
    auto r = load_settings(path_, kConstants);
    return r ? "<ok>" : r.error().text();
  }

  fs::path root_;
  fs::path data_;
  std::string path_;
};

const char kDefaultFile[] =
    "{\n"
    "  \"apiBaseUrl\": \"https://api.example.test/\",\n"
    "  \"loginHost\": \"login.example.test\",\n"
    "  \"loginPort\": 1237,\n"
    "  \"clientRoot\": null,\n"
    "  \"protonPath\": null,\n"
    "  \"locale\": \"en_us\",\n"
    "  \"skipIntro\": true,\n"
    "  \"hideSplash\": false,\n"
    "  \"windowDecorations\": true\n"
    "}\n";

TEST_F(SettingsTest, AbsentFileGivesDefaultsAndWritesNothing) {
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, default_launcher_config(kConstants));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(SettingsTest, DanglingLinkGivesDefaults) {
  fs::create_symlink(root_ / "nowhere", path_);
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, default_launcher_config(kConstants));
}

TEST_F(SettingsTest, DefaultsAreTheBuildValues) {
  const LauncherConfig c = default_launcher_config(kConstants);
  EXPECT_EQ(c.api_base_url, "https://api.example.test/");
  EXPECT_EQ(c.login_host, "login.example.test");
  EXPECT_EQ(c.login_port, 1237);
  EXPECT_FALSE(c.client_root);
  EXPECT_FALSE(c.proton_path);
  EXPECT_EQ(c.locale, "en_us");
  EXPECT_TRUE(c.skip_intro);
  EXPECT_FALSE(c.hide_splash);
  EXPECT_TRUE(c.window_decorations);
}

TEST_F(SettingsTest, FirstSaveWritesAllKeysByteExact) {
  ASSERT_TRUE(save_settings(path_, default_launcher_config(kConstants)));
  EXPECT_EQ(read(path_), kDefaultFile);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

TEST_F(SettingsTest, WritesPathsAndEscapes) {
  LauncherConfig c = default_launcher_config(kConstants);
  c.client_root = "/games/Velmoran \"Corvane\"\\\xC3\xA9";
  c.proton_path = "/opt/proton";
  c.login_port = 0;
  c.window_decorations = false;
  ASSERT_TRUE(save_settings(path_, c));
  const std::string text = read(path_);
  EXPECT_NE(text.find("  \"loginPort\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"clientRoot\": \"/games/Velmoran \\\"Corvane\\\"\\\\\xC3\xA9\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"protonPath\": \"/opt/proton\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"windowDecorations\": false\n}\n"), std::string::npos);
  auto back = load_settings(path_, kConstants);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(SettingsTest, EmptyObjectAndPartialFilesTakeDefaults) {
  EXPECT_EQ(load_text("{}"), "<ok>");
  EXPECT_EQ(*load_settings(path_, kConstants), default_launcher_config(kConstants));
  write(path_, " \r\n\t{\"locale\": \"de_de\", \"loginPort\": 2106}\n\n");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->locale, "de_de");
  EXPECT_EQ(r->login_port, 2106);
  EXPECT_EQ(r->api_base_url, kConstants.production_api_base_url);
  EXPECT_TRUE(r->window_decorations);
}

TEST_F(SettingsTest, UnknownKeysAreSkippedAndDroppedBySave) {
  write(path_, "{\"theme\": {\"nested\": [1, 2]}, \"LOCALE\": 5, \"locale\": \"fr_fr\"}");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->locale, "fr_fr");
  ASSERT_TRUE(save_settings(path_, *r));
  const std::string text = read(path_);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("LOCALE"), std::string::npos);
}

TEST_F(SettingsTest, ForcedFlagsWinOverTheFile) {
  write(path_, "{\"skipIntro\": false, \"hideSplash\": true, \"windowDecorations\": false}");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->skip_intro);
  EXPECT_FALSE(r->hide_splash);
  EXPECT_FALSE(r->window_decorations);
  ASSERT_TRUE(save_settings(path_, *r));
  const std::string text = read(path_);
  EXPECT_NE(text.find("\"skipIntro\": true,"), std::string::npos);
  EXPECT_NE(text.find("\"hideSplash\": false,"), std::string::npos);
}

TEST_F(SettingsTest, RetiredAddressesAreMigrated) {
  write(path_,
        "{\"apiBaseUrl\": \"https://dev-api.example.test/\", \"loginHost\": "
        "\"dev-login.example.test\"}");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->api_base_url, "https://api.example.test/");
  EXPECT_EQ(r->login_host, "login.example.test");
  // The file is not rewritten by reading; the next save writes the production values.
  EXPECT_NE(read(path_).find("dev-api"), std::string::npos);
  ASSERT_TRUE(save_settings(path_, *r));
  EXPECT_EQ(read(path_), kDefaultFile);
}

TEST_F(SettingsTest, MigrationComparesByteForByte) {
  write(path_,
        "{\"apiBaseUrl\": \"https://DEV-api.example.test/\", \"loginHost\": "
        "\"dev-login.example.test.\"}");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->api_base_url, "https://DEV-api.example.test/");
  EXPECT_EQ(r->login_host, "dev-login.example.test.");
  // Without retired values nothing is migrated.
  SettingsConstants none = kConstants;
  none.retired_api_base_url.clear();
  none.retired_login_host.clear();
  write(path_, "{\"apiBaseUrl\": \"https://dev-api.example.test/\"}");
  auto kept = load_settings(path_, none);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->api_base_url, "https://dev-api.example.test/");
}

TEST_F(SettingsTest, JsonFaultsEndTheLoad) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "launcher settings JSON is invalid: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "launcher settings JSON is invalid: expected value at line 1 column 1"},
      {"{\"loginPort\": 1, \"loginPort\": 2}",
       "launcher settings JSON is invalid: duplicate field `loginPort` at line 1 column 28"},
      {"{\"loginPort\": 70000}",
       "launcher settings JSON is invalid: invalid value: integer `70000`, expected u16 at line 1 "
       "column 19"},
      {"{\"loginPort\": -1}",
       "launcher settings JSON is invalid: invalid value: integer `-1`, expected u16 at line 1 "
       "column 16"},
      {"{\"skipIntro\": \"yes\"}",
       "launcher settings JSON is invalid: invalid type: string \"yes\", expected a boolean at "
       "line 1 column 19"},
      {"{\"clientRoot\": 5}",
       "launcher settings JSON is invalid: invalid type: integer `5`, expected path string at "
       "line 1 column 16"},
      {"\"settings\"",
       "launcher settings JSON is invalid: invalid type: string \"settings\", expected struct "
       "LauncherConfig at line 1 column 10"},
      {"{} {}", "launcher settings JSON is invalid: trailing characters at line 1 column 4"},
      {"{\"locale\": \"en_us\",}",
       "launcher settings JSON is invalid: trailing comma at line 1 column 20"},
      {"[\"https://api.example.test/\", \"h\", 1, null, null, \"en\", true, false, true, 1]",
       "launcher settings JSON is invalid: trailing characters at line 1 column 76"},
  };
  for (const auto& [file, text] : cases) EXPECT_EQ(load_text(file), text) << file;
}

TEST_F(SettingsTest, ArrayFormInKeyOrder) {
  write(path_, "[\"https://other.example.test/base/\", \"h.example.test\", 4000, \"/c\"]");
  auto r = load_settings(path_, kConstants);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->api_base_url, "https://other.example.test/base/");
  EXPECT_EQ(r->login_host, "h.example.test");
  EXPECT_EQ(r->login_port, 4000);
  EXPECT_EQ(r->client_root, "/c");
  EXPECT_FALSE(r->proton_path);
  EXPECT_EQ(r->locale, "en_us");
  EXPECT_EQ(load_text("[]"), "<ok>");
}

TEST_F(SettingsTest, ValidationTexts) {
  struct Case {
    std::string api, host, locale, text;
  };
  const std::string api = kConstants.production_api_base_url;
  const Case cases[] = {
      {"http://api.example.test/", "h", "en_us", "launcher API requires HTTPS"},
      {"HTTPS://api.example.test/", "h", "en_us", ""},
      {"https://user@api.example.test/", "h", "en_us", "launcher API URL must be a plain base URL"},
      {"https://:pw@api.example.test/", "h", "en_us", "launcher API URL must be a plain base URL"},
      {"https://a@b@api.example.test/", "h", "en_us", "launcher API URL must be a plain base URL"},
      {"api.example.test", "h", "en_us",
       "launcher API URL is invalid: relative URL without a base"},
      {"https://", "h", "en_us", "launcher API URL is invalid: empty host"},
      {"https://api.example.test:99999/", "h", "en_us",
       "launcher API URL is invalid: invalid port number"},
      {"https://api.example.test/v1?x=1#f", "h", "en_us", ""},
      {api, "", "en_us", "login host is invalid"},
      {api, "login host", "en_us", "login host is invalid"},
      {api, "login\thost", "en_us", "login host is invalid"},
      {api, "login\xC2\xA0host", "en_us", "login host is invalid"},
      {api, "login\xE3\x80\x80", "en_us", "login host is invalid"},
      {api, "\xE2\x80\x8Bzero-width-is-not-space", "en_us", ""},
      {api, "h", "", "locale is invalid"},
      {api, "h", "abcdefghijklmnopq", "locale is invalid"},
      {api, "h", "abcdefghijklmnop", ""},
      {api, "h", "en-us", "locale is invalid"},
      {api, "h", "EN_us_09", ""},
      // The first broken rule decides.
      {"http://x/", "", "", "launcher API requires HTTPS"},
      {api, "", "", "login host is invalid"},
  };
  for (const Case& c : cases) {
    LauncherConfig config = default_launcher_config(kConstants);
    config.api_base_url = c.api;
    config.login_host = c.host;
    config.locale = c.locale;
    auto v = validate_launcher_config(config);
    EXPECT_EQ(v ? std::string() : v.error().text(), c.text)
        << c.api << " | " << c.host << " | " << c.locale;
  }
}

TEST_F(SettingsTest, LoadValidatesAfterMigration) {
  EXPECT_EQ(load_text("{\"locale\": \"en-us\"}"), "locale is invalid");
  EXPECT_EQ(load_text("{\"apiBaseUrl\": \"http://api.example.test/\"}"),
            "launcher API requires HTTPS");
}

TEST_F(SettingsTest, NonFilesAtThePathAreRedirections) {
  const std::string redirected = "launcher settings path is redirected or invalid";
  fs::create_directory(path_);
  auto dir = load_settings(path_, kConstants);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), redirected);
  fs::remove(path_);

  write(root_ / "elsewhere.json", "{}");
  fs::create_symlink(root_ / "elsewhere.json", path_);
  auto link = load_settings(path_, kConstants);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), redirected);
  fs::remove(path_);

  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto fifo = load_settings(path_, kConstants);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), redirected);
}

TEST_F(SettingsTest, SaveCreatesMissingFolders) {
  const std::string deep = (root_ / "a" / "b" / "settings.json").string();
  ASSERT_TRUE(save_settings(deep, default_launcher_config(kConstants)));
  EXPECT_EQ(read(deep), kDefaultFile);
}

TEST_F(SettingsTest, SaveRefusesALinkedFolder) {
  fs::create_symlink(data_, root_ / "linked");
  auto s = save_settings((root_ / "linked" / "settings.json").string(),
                         default_launcher_config(kConstants));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "launcher settings path is redirected or invalid");
  EXPECT_FALSE(fs::exists(path_));
}

// A link at the settings folder is never followed, whether it leads to a folder or nowhere yet:
// the save is refused and nothing is made at the link's target.
TEST_F(SettingsTest, SaveRefusesALinkAtTheFolderWhereverItLeads) {
  fs::create_symlink(root_ / "not-yet", root_ / "dangling");
  auto s = save_settings((root_ / "dangling" / "settings.json").string(),
                         default_launcher_config(kConstants));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "launcher settings path is redirected or invalid");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "not-yet")));
}

TEST_F(SettingsTest, SaveValidatesFirstAndTouchesNothing) {
  write(path_, "{}");
  LauncherConfig c = default_launcher_config(kConstants);
  c.locale = "x y";
  auto s = save_settings(path_, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "locale is invalid");
  EXPECT_EQ(read(path_), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

TEST_F(SettingsTest, PathsThatAreNotUtf8CannotBeSaved) {
  LauncherConfig c = default_launcher_config(kConstants);
  c.client_root = "/games/\xFF";
  auto s = save_settings(path_, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "launcher settings JSON is invalid: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsTest, TemporaryNameHeldByADirectory) {
  write(path_, "{}");
  fs::create_directory(temp());
  auto s = save_settings(path_, default_launcher_config(kConstants));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "launcher settings path is redirected or invalid");
  EXPECT_EQ(read(path_), "{}");
}

TEST_F(SettingsTest, TemporaryNameHeldByALinkIsNeverFollowed) {
  write(path_, "{}");
  // A dangling link: following it would create the file it names.
  const fs::path planted = root_ / "planted.json";
  fs::create_symlink(planted, temp());
  auto dangling = save_settings(path_, default_launcher_config(kConstants));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), "launcher settings path is redirected or invalid");
  EXPECT_FALSE(fs::exists(planted));
  // A link to an existing file: that file is not overwritten.
  write(planted, "keep");
  auto live = save_settings(path_, default_launcher_config(kConstants));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), "launcher settings path is redirected or invalid");
  EXPECT_EQ(read(planted), "keep");
  EXPECT_EQ(read(path_), "{}");
}

TEST_F(SettingsTest, StaleTemporaryFileIsOverwritten) {
  write(temp(), "stale and much longer than the new content would ever need to be......");
  ASSERT_TRUE(save_settings(path_, default_launcher_config(kConstants)));
  EXPECT_EQ(read(path_), kDefaultFile);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

TEST_F(SettingsTest, FailedRenameLeavesTheOldTargetAndNoTemporaryFile) {
  // A non-empty folder at settings.json makes the rename fail.
  fs::create_directory(path_);
  write(fs::path(path_) / "inside", "x");
  auto s = save_settings(path_, default_launcher_config(kConstants));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("could not access launcher settings: ", 0), 0u)
      << s.error().text();
  EXPECT_NE(s.error().text().find("(os error "), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
  EXPECT_EQ(read(fs::path(path_) / "inside"), "x");
  fs::remove_all(path_);
  LauncherConfig c = default_launcher_config(kConstants);
  c.locale = "ja_jp";
  ASSERT_TRUE(save_settings(path_, c));
  EXPECT_NE(read(path_).find("\"ja_jp\""), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
}

#ifdef QELVO_TEST_HOOKS
// A full volume at each change a save makes on the disk in turn (creating, writing and syncing the
// temporary file, the rename, the folder's sync): settings.json keeps its old content or holds the
// whole new one, and no temporary file stays.
TEST_F(SettingsTest, ASaveFailingOnAFullVolumeLeavesNoTemporaryFile) {
  const std::string old_text = "{\"locale\": \"de_de\"}\n";
  bool saved = false;
  for (std::uint64_t k = 1; k <= 32 && !saved; ++k) {
    write(path_, old_text);
    platform::fault_arm(k, platform::FaultAction::Enospc);
    auto s = save_settings(path_, default_launcher_config(kConstants));
    platform::fault_disarm();
    saved = s.ok();
    if (!saved) {
      EXPECT_EQ(s.error().text(),
                "could not access launcher settings: No space left on device (os error 28)")
          << k;
    }
    const std::string now = read(path_);
    EXPECT_TRUE(now == old_text || now == kDefaultFile) << k;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp()))) << k;
  }
  EXPECT_TRUE(saved);
}
#endif

TEST_F(SettingsTest, SerializeHasNoFinalLineFeed) {
  auto text = serialize_launcher_config(default_launcher_config(kConstants));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text + "\n", kDefaultFile);
}

// A settings file above 1 MiB is refused from its size alone, never read (a sparse 40 GiB file
// included); a file of exactly the bound is read.
TEST_F(SettingsTest, AFileAboveTheSizeBoundIsRefusedWithoutBeingRead) {
  constexpr std::uint64_t kLimit = 1u << 20;
  const std::string too_large =
      "could not access launcher settings: the settings file is larger than 1048576 bytes";
  for (std::uint64_t size : {std::uint64_t{40} << 30, kLimit + 1}) {
    write(path_, "{}");
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size)), 0);
    auto r = load_settings(path_, kConstants);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), too_large);
  }
  // White space may follow the object, so a file of exactly the bound parses.
  std::string text = "{}";
  text.append(kLimit - text.size(), ' ');
  EXPECT_EQ(load_text(text), "<ok>");
}

TEST(SettingsErrorText, EveryVariant) {
  using Kind = SettingsError::Kind;
  EXPECT_EQ(SettingsError::of(Kind::PathRedirected).text(),
            "launcher settings path is redirected or invalid");
  EXPECT_EQ(SettingsError::of(Kind::ApiUrlInvalid, "empty host").text(),
            "launcher API URL is invalid: empty host");
  EXPECT_EQ(SettingsError::of(Kind::ApiUrlNotPlainBase).text(),
            "launcher API URL must be a plain base URL");
  EXPECT_EQ(SettingsError::of(Kind::ApiUrlNotHttps).text(), "launcher API requires HTTPS");
  EXPECT_EQ(SettingsError::of(Kind::LoginHostInvalid).text(), "login host is invalid");
  EXPECT_EQ(SettingsError::of(Kind::LocaleInvalid).text(), "locale is invalid");
  EXPECT_EQ(format_settings_error(SettingsError::io_error(platform::OsError::of(ENOENT))),
            "could not access launcher settings: No such file or directory (os error 2)");
  EXPECT_EQ(SettingsError::of(Kind::Json, "trailing characters at line 1 column 4").text(),
            "launcher settings JSON is invalid: trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace qelvo::settings
