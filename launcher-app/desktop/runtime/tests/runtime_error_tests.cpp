/*
 * Builds RuntimeError values in the ways the runtime does and checks what can be read back from
 * them: kind, text, guard and module. The first test runs a table of errors made from a kind and
 * optional strings, where the exact wording is the contract. The other two wrap a guard refusal or
 * another module's error, whose text must equal what its source gives. Nothing is shared between
 * the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "desktop/runtime/state/guard.hpp"
#include "desktop/runtime/state/runtime_error.hpp"

namespace qelvo::runtime {
namespace {

using Kind = RuntimeError::Kind;

TEST(RuntimeErrorTest, EachKindHasItsFixedText) {
  struct Case {
    RuntimeError error;
    Kind kind;
    std::string text;
  };
  // Arguments do not always appear in the text in the order they are passed:
  // invalid_argument("login", "password", ...) takes the command first, but its text names
  // `password` before `login`. With with_detail, the Open kinds put a fixed sentence before the
  // detail, so "no handler" becomes "could not open the player guide: no handler", while Session,
  // Assessment and ContentRelease give the detail alone.
  const std::vector<Case> cases = {
      {RuntimeError::command_not_found("open_nothing"), Kind::CommandNotFound,
       "Command open_nothing not found"},
      {RuntimeError::arguments_not_json("login", "EOF while parsing"), Kind::ArgumentsNotJson,
       "invalid args for command `login`: EOF while parsing"},
      {RuntimeError::missing_key("set_proton", "protonPath"), Kind::MissingKey,
       "command set_proton missing required key protonPath"},
      {RuntimeError::invalid_argument("login", "password", "invalid type: null"),
       Kind::InvalidArgument, "invalid args `password` for command `login`: invalid type: null"},
      {RuntimeError::command_not_started("Resource temporarily unavailable"),
       Kind::CommandNotStarted, "could not start the command: Resource temporarily unavailable"},
      {RuntimeError::panicked("play", "too long"), Kind::Panicked,
       "command play failed unexpectedly: too long"},
      {RuntimeError::of(Kind::SelectionExhausted), Kind::SelectionExhausted,
       "client selection generation is exhausted"},
      {RuntimeError::of(Kind::SelectionChanged), Kind::SelectionChanged,
       "the selected client changed while it was being verified"},
      {RuntimeError::of(Kind::ProtonUnavailable), Kind::ProtonUnavailable,
       "Proton selection is available only on Linux"},
      {RuntimeError::of(Kind::DownloadNotConfigured), Kind::DownloadNotConfigured,
       "the supported client download is not configured"},
      {RuntimeError::with_detail(Kind::OpenPlayerGuide, "no handler"), Kind::OpenPlayerGuide,
       "could not open the player guide: no handler"},
      {RuntimeError::with_detail(Kind::OpenUnsupportedClientGuide, "no handler"),
       Kind::OpenUnsupportedClientGuide, "could not open the unsupported client guide: no handler"},
      {RuntimeError::with_detail(Kind::OpenAccountPage, "no handler"), Kind::OpenAccountPage,
       "could not open the account page: no handler"},
      {RuntimeError::with_detail(Kind::OpenPasswordResetPage, "no handler"),
       Kind::OpenPasswordResetPage, "could not open the password reset page: no handler"},
      {RuntimeError::with_detail(Kind::OpenSupportedClientDownload, "no handler"),
       Kind::OpenSupportedClientDownload,
       "could not open the supported client download: no handler"},
      {RuntimeError::of(Kind::SessionExpired), Kind::SessionExpired,
       "session expired; sign in again"},
      {RuntimeError::with_detail(Kind::Session, "sign in again"), Kind::Session, "sign in again"},
      {RuntimeError::with_detail(Kind::Assessment, "a flow's text"), Kind::Assessment,
       "a flow's text"},
      {RuntimeError::with_detail(Kind::ContentRelease, "a flow's text"), Kind::ContentRelease,
       "a flow's text"},
  };
  // The expected text is added to the other checks' messages because a failed kind, guard or
  // module check would not show which row it came from.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    // These kinds carry neither a guard nor a module error, so callers can tell them from refusals
    // and wrapped errors by these two accessors.
    EXPECT_FALSE(c.error.guard()) << c.text;
    EXPECT_EQ(c.error.module(), nullptr) << c.text;
  }
}

TEST(RuntimeErrorTest, ARefusalCarriesItsGuard) {
  const RuntimeError refused(RuntimeGuardError::SignOutBusy);
  EXPECT_EQ(refused.kind(), Kind::Refused);
  EXPECT_EQ(refused.guard(), RuntimeGuardError::SignOutBusy);
  // Compared with guard_error_text rather than a literal, so rewording the guard's sentence does
  // not break this test.
  EXPECT_EQ(refused.text(), guard_error_text(RuntimeGuardError::SignOutBusy));
}

TEST(RuntimeErrorTest, AModuleErrorIsCarriedUnchanged) {
  const RuntimeError launch(launch::LaunchError::client_not_selected());
  EXPECT_EQ(launch.kind(), Kind::Module);
  ASSERT_NE(launch.module(), nullptr);
  // module() points to a variant; get_if gives null when it holds another alternative, and the
  // assertion below stops the test before that null is dereferenced.
  const auto* carried = std::get_if<launch::LaunchError>(launch.module());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->kind(), launch::LaunchError::Kind::ClientNotSelected);
  EXPECT_EQ(launch.text(), launch::LaunchError::client_not_selected().text());

  const RuntimeError refusal(launch::PlayRefusal::ReleaseChangedWhilePreparing);
  ASSERT_NE(refusal.module(), nullptr);
  // std::get throws if the variant holds a different type, so a refusal stored as another
  // alternative also fails the test.
  EXPECT_EQ(std::get<launch::PlayRefusal>(*refusal.module()),
            launch::PlayRefusal::ReleaseChangedWhilePreparing);
  EXPECT_EQ(refusal.text(),
            launch::play_refusal_text(launch::PlayRefusal::ReleaseChangedWhilePreparing));

  using selfupdate::LauncherInstallError;
  // An install error has its own Kind::Busy, which must survive inside the variant, separate from
  // the outer RuntimeError kind.
  const RuntimeError busy(LauncherInstallError::of(LauncherInstallError::Kind::Busy));
  EXPECT_EQ(std::get<LauncherInstallError>(*busy.module()).kind(),
            LauncherInstallError::Kind::Busy);
  EXPECT_EQ(busy.text(), LauncherInstallError::of(LauncherInstallError::Kind::Busy).text());
}

}  // namespace
}  // namespace qelvo::runtime
