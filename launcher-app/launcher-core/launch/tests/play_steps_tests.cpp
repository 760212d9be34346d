// Play's preparation and its other runtime-free steps.
#include <gtest/gtest.h>

#include "launch_test_support.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "launcher-core/launch/client_paths.hpp"
#include "launcher-core/launch/play_steps.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::read_file;
using testing::catalog_for;
using testing::make_client;
using testing::TempDir;

// The tests plant these bytes as the client's executable and also build the catalog from them, so
// a plain catalog_for(kExe) accepts the file. A catalog built from any other string refuses it.
const std::string kExe = "stand-in executable";

// The root is stored exactly as passed, so a test can give it a spelling that differs from the
// directory handed to prepare_play.
settings::LauncherConfig config_for(const std::string& root) {
  settings::LauncherConfig c;
  c.api_base_url = "https://api.example.test/";
  c.login_host = "login.example.test";
  c.client_root = root;
  c.locale = "de_de";
  c.skip_intro = false;
  return c;
}

TEST(PlaySteps, PreparationVerifiesTheExecutableThenWritesSystemCfg) {
  TempDir dir;
  make_client(dir / "client", kExe);
  // The configured root ends in a slash and the directory argument does not; preparation has to
  // treat both as one folder.
  auto r = prepare_play(config_for(dir / "client/"), catalog_for(kExe), dir / "client",
                        dir / "Documents");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->fd.valid());
  // Only the end of the file is compared: the locale line, with its leading tab and closing
  // newline, has to come last and carry the value from the config.
  EXPECT_TRUE(read_file(dir / "Documents/Qelvo/system.cfg").ends_with("\tlocale = de_de\n"));
}

TEST(PlaySteps, PreparationFailuresStopBeforeSystemCfg) {
  TempDir dir;
  make_client(dir / "client", kExe);
  // The second folder holds an equally valid client, so only the difference between the folders
  // can cause the first refusal.
  make_client(dir / "other", kExe);
  auto mismatch =
      prepare_play(config_for(dir / "client"), catalog_for(kExe), dir / "other", dir / "Documents");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "the selected client directory does not match the verified client");
  auto no_documents =
      prepare_play(config_for(dir / "client"), catalog_for(kExe), dir / "client", std::nullopt);
  ASSERT_FALSE(no_documents);
  EXPECT_EQ(no_documents.error().text(), "the Documents directory is unavailable");
  auto wrong = prepare_play(config_for(dir / "client"), catalog_for("other"), dir / "client",
                            dir / "Documents");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), LaunchError::Kind::ExecutableNotPinned);
  // This covers the three refusals above and has to stay ahead of the next step, which creates
  // Documents itself.
  EXPECT_FALSE(exists_no_follow(dir / "Documents"));

  std::filesystem::create_directories(dir / "Documents");
  // Documents/Qelvo now leads into the client folder. A write that followed the link would leave
  // system.cfg there, which the last check rules out.
  std::filesystem::create_directory_symlink(dir / "client", dir / "Documents/Qelvo");
  auto unsafe = prepare_play(config_for(dir / "client"), catalog_for(kExe), dir / "client",
                             dir / "Documents");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "system.cfg path is redirected or unsafe");
  EXPECT_FALSE(exists_no_follow(dir / "client/system.cfg"));
}

#ifdef QELVO_TEST_HOOKS
// A temporary that an ended write left beside system.cfg and that cannot be removed (its removal,
// the preparation's first change on the disk, fails) does not stop Play.
TEST(PlaySteps, ALeftoverThatCannotBeRemovedDoesNotStopThePreparation) {
  TempDir dir;
  make_client(dir / "client", kExe);
  std::filesystem::create_directories(dir / "Documents/Qelvo");
  const std::string leftover =
      dir / ("Documents/Qelvo/.system.cfg.qelvo-new-" + qelvo::testing::ended_writer_pid() + "-0");
  qelvo::testing::plant_file(leftover, qelvo::testing::kOldAge);
  // Armed only after the folders and the leftover exist, so the test's own setup does not use up
  // the single fault.
  platform::fault_arm(1, platform::FaultAction::Eio);
  auto r = prepare_play(config_for(dir / "client"), catalog_for(kExe), dir / "client",
                        dir / "Documents");
  // Disarmed ahead of the assertions, because a failing ASSERT_TRUE returns at once and would
  // leave the fault armed for later tests in this process.
  platform::fault_disarm();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(read_file(dir / "Documents/Qelvo/system.cfg").ends_with("\tlocale = de_de\n"));
  // The leftover still being there shows that the fault hit its removal; otherwise the test could
  // pass without any failure having happened.
  EXPECT_TRUE(exists_no_follow(leftover));
}
#endif

TEST(PlaySteps, SelectedFoldersCompareByComponents) {
  // A true result means refusal here: equal folders give false, while a missing selection or a
  // different folder gives true.
  EXPECT_FALSE(compare_selected_client(std::string("/games/client/"), "/games//client"));
  EXPECT_FALSE(compare_selected_client(std::string("/games/./client"), "/games/client"));
  EXPECT_TRUE(compare_selected_client(std::nullopt, "/games/client"));
  // As plain text "/games/client" is a prefix of "/games/client2", but the last components differ,
  // so this is another folder.
  EXPECT_TRUE(compare_selected_client(std::string("/games/client2"), "/games/client"));
  EXPECT_TRUE(path_starts_with_components("/a/b/c", "/a/b/"));
  // The components are "a", "bc" against "a", "b", so the shared text "/a/b" does not count as a
  // match.
  EXPECT_FALSE(path_starts_with_components("/a/bc", "/a/b"));
}

TEST(PlaySteps, TicketFailuresSettleByKind) {
  using api::ApiError;
  EXPECT_EQ(ticket_failure_action(ApiError::retained_session_invalid()),
            TicketFailureAction::SignOut);
  EXPECT_EQ(ticket_failure_action(ApiError::password_reset_required()),
            TicketFailureAction::PasswordReset);
  // An HTTP 503 while asking for the play ticket settles as maintenance, unlike the plain network
  // error below, which abandons the attempt.
  EXPECT_EQ(ticket_failure_action(ApiError::unavailable(api::ApiOperation::LoginPlayTicket,
                                                        api::TransportFailure::http(503), 1)),
            TicketFailureAction::Maintenance);
  EXPECT_EQ(ticket_failure_action(ApiError::invalid_response("x")), TicketFailureAction::Abandon);
  EXPECT_EQ(ticket_failure_action(ApiError::network("x")), TicketFailureAction::Abandon);
}

TEST(PlaySteps, RefusalTexts) {
  EXPECT_EQ(play_refusal_text(PlayRefusal::SelectionChanged),
            "the selected client changed while Play was being verified");
  EXPECT_EQ(play_refusal_text(PlayRefusal::ReleaseChangedWhilePreparing),
            "the signed required release changed while Play was being prepared");
}

}  // namespace
}  // namespace qelvo::launch
