/*
 * Checks that the features the page does without are off, and those it relies on still on, at
 * three levels: fresh settings after disable_unused_features, the full result of
 * new_page_settings, and the settings read back from a view that create_web_view built. One helper
 * holds the list of switched-off features, so all three tests check the same set. Only the last
 * test asks for a display, and it keeps its storage in a temporary folder that it removes at the
 * end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "desktop/shell/shell_window.hpp"

namespace qelvo::shell {
namespace {

namespace fs = std::filesystem;

// Each feature the page never uses, read back from the settings.
void expect_unused_features_off(WebKitSettings* settings) {
  // The policy is an enum, not a switch, so it can't join the table of boolean getters below.
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const struct {
    const char* name;
    gboolean (*get)(WebKitSettings*);
  } off[] = {
      {"2d canvas acceleration", webkit_settings_get_enable_2d_canvas_acceleration},
      {"webgl", webkit_settings_get_enable_webgl},
      {"media", webkit_settings_get_enable_media},
      {"mediasource", webkit_settings_get_enable_mediasource},
      {"media stream", webkit_settings_get_enable_media_stream},
      {"media capabilities", webkit_settings_get_enable_media_capabilities},
      {"encrypted media", webkit_settings_get_enable_encrypted_media},
      {"webaudio", webkit_settings_get_enable_webaudio},
      {"webrtc", webkit_settings_get_enable_webrtc},
      {"page cache", webkit_settings_get_enable_page_cache},
  };
  // EXPECT doesn't stop the loop, so one run names every feature that is still on.
  for (const auto& feature : off) EXPECT_FALSE(feature.get(settings)) << feature.name;
}

TEST(WebViewSettings, UnusedFeaturesAreOff) {
  // Fresh settings carry WebKit's defaults and the tested function only turns things off, so the
  // three checks for "on" rest on those defaults.
  WebKitSettings* settings = webkit_settings_new();
  disable_unused_features(settings);
  expect_unused_features_off(settings);
  // What the page needs stays on.
  EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
  EXPECT_TRUE(webkit_settings_get_enable_html5_local_storage(settings));
  EXPECT_TRUE(webkit_settings_get_auto_load_images(settings));
  g_object_unref(settings);
}

// The settings the window's view is made with, as the benchmark's peer pages get them.
TEST(WebViewSettings, PageSettingsCarryThem) {
  // new_page_settings writes the console switch only when asked to, so the false round checks the
  // default.
  for (const bool console : {false, true}) {
    WebKitSettings* settings = new_page_settings(console);
    expect_unused_features_off(settings);
    EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
    EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
    EXPECT_TRUE(webkit_settings_get_enable_html5_local_storage(settings));
    EXPECT_FALSE(webkit_settings_get_allow_file_access_from_file_urls(settings));
    EXPECT_FALSE(webkit_settings_get_allow_universal_access_from_file_urls(settings));
    EXPECT_EQ(webkit_settings_get_enable_write_console_messages_to_stdout(settings), console);
    g_object_unref(settings);
  }
}

TEST(WebViewSettings, TheWindowsWebViewCarriesThem) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/qelvo-webview-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  {
    ShellWindow shell;
    create_web_view(shell, dir.string(), false);
    ASSERT_NE(shell.view, nullptr);
    // A new widget has a floating reference and no container takes it here; sinking it gives the
    // test a reference to release below.
    g_object_ref_sink(shell.view);
    // Borrowed from the view, so it isn't released here.
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    expect_unused_features_off(settings);
    EXPECT_TRUE(webkit_settings_get_enable_javascript(settings));
    EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
    // A memory cache, so that files fetched ahead are used and not fetched again.
    EXPECT_EQ(webkit_web_context_get_cache_model(shell.context),
              WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    g_object_unref(shell.view);
    g_object_unref(shell.content);
    g_object_unref(shell.context);
  }
  // With an error code, a failed removal doesn't throw and can't fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qelvo::shell
