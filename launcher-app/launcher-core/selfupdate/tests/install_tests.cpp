// The install against the local HTTPS service: the archive's status, encoding, length and digest
// checks, the file left behind after each outcome, the per-run updater copy and the command line
// it is started with (the stand-in launcher plays the updater and records how it was started).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <random>
#include <thread>

#include "launcher-core/selfupdate/archive_download.hpp"
#include "launcher-core/selfupdate/install.hpp"
#include "launcher-core/selfupdate/updater_copy.hpp"
#include "launcher-core/selfupdate/updater_copy_test_hooks.hpp"
#include "platform/os/fault_injection.hpp"
#include "support.hpp"
#include "test-service/test_proxy.hpp"

namespace qelvo::selfupdate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = LauncherUpdateKind;

const std::string kArchivePath = "/update/qelvo-launcher-windows-i686.zip";

std::string random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = random_bytes(100000);
    write_file(install_ / "qelvo-launcher-updater.exe", read_file(QELVO_STAND_IN_LAUNCHER_EXE),
               0755);
    write_file(install_ / "qelvo-launcher.exe", "launcher", 0755);
    context_.api = service_.client.get();
    context_.current_version = std::string(kRunningVersion);
    context_.data_dir = data_ / "data";
    context_.install_dir = install_.path();
    context_.launcher_executable = install_ / "qelvo-launcher.exe";
    context_.updater_executable = install_ / "qelvo-launcher-updater.exe";
    context_.process_id = static_cast<std::uint32_t>(::getpid());
    release_ = LauncherUpdateRelease{archive_.size(),
                                     std::string(kWindowsArchiveName),
                                     sha256_hex_of(archive_),
                                     12,
                                     "0.3.21",
                                     std::string(64, 'c')};
    sink_.set_record(LauncherUpdateRecord{
        LauncherUpdateState::available(context_.current_version, release_), release_});
    record_path_ = data_ / "stand-in-record.txt";
    ::setenv("QELVO_STAND_IN_RECORD", record_path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QELVO_STAND_IN_RECORD");
#ifdef QELVO_TEST_HOOKS
    ::unsetenv("QELVO_JOB_FAULT");
#endif
  }

  std::string work_dir() const { return update_work_dir(context_.data_dir); }
  std::string archive_file() const { return work_dir() + "/12-qelvo-launcher-windows-i686.zip"; }
  std::string updater_copy() const {
    return work_dir() + "/" + per_run_updater_name(12, context_.process_id);
  }

  // Runs the install with the whole archive answered and expects the updater's copy to be started
  // once.
  void expect_install_succeeds() {
    service_.service.clear_routes();
    service_.service.script("GET", kArchivePath, archive_answer(archive_));
    auto again = install_pending_launcher_update(sink_, context_);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->kind, Kind::Restarting);
    EXPECT_EQ(wait_for_stand_in(record_path_), 1u);
  }

  // Runs the install with the archive answered by `answer` and expects it to fail with `message`.
  void expect_failure(Answer answer, const std::string& message) {
    SCOPED_TRACE(message);
    service_.service.clear_routes();
    service_.service.script("GET", kArchivePath, std::move(answer));
    sink_.clear_events();
    auto outcome = install_pending_launcher_update(sink_, context_);
    // The command fails with the text of the failed state it stored and emitted.
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.error().is_refusal());
    EXPECT_EQ(outcome.error().text(), message);
    const LauncherUpdateState failed =
        LauncherUpdateState::install_failed(context_.current_version, message);
    auto changed = sink_.changed();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], LauncherUpdateState::downloading(context_.current_version, release_, 0));
    EXPECT_EQ(changed[1], failed);
    EXPECT_EQ(sink_.record().state, failed);
    EXPECT_EQ(sink_.record().pending, release_);
    EXPECT_FALSE(exists_no_follow(archive_file()));
    EXPECT_FALSE(exists_no_follow(updater_copy()));
  }

  Answer archive_answer(std::string body) const {
    return Answer::bytes(std::move(body), "application/zip");
  }

  Service service_;
  TempDir data_;
  TempDir install_;
  std::string archive_;
  std::string record_path_;
  LauncherUpdateRelease release_;
  LauncherUpdateContext context_;
  RecordingSink sink_;
};

TEST_F(Install, DownloadsCopiesTheUpdaterAndStartsIt) {
  Answer answer = archive_answer(archive_);
  answer.headers.emplace_back("Content-Encoding", "identity");
  answer.content_length = "+" + std::to_string(archive_.size());
  service_.service.script("GET", kArchivePath, answer);

  auto outcome = install_pending_launcher_update(sink_, context_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(*outcome, LauncherUpdateState::restarting(context_.current_version, release_));
  EXPECT_EQ(sink_.record().state, *outcome);
  EXPECT_EQ(sink_.record().pending, release_);
  auto changed = sink_.changed();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], LauncherUpdateState::downloading(context_.current_version, release_, 0));
  EXPECT_EQ(changed[1], *outcome);
  auto progress = sink_.progress();
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
  }
  EXPECT_EQ(progress.back(), (DownloadProgress{archive_.size(), archive_.size()}));

  EXPECT_EQ(read_file(archive_file()), archive_);
  EXPECT_EQ(read_file(updater_copy()), read_file(install_ / "qelvo-launcher-updater.exe"));
  struct stat st {};
  ASSERT_EQ(::stat(updater_copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto request = service_.service.requests_to("GET", kArchivePath);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(request[0].header("Authorization").has_value());

  const StandInStart started = first_stand_in_start(record_path_);
  EXPECT_EQ(started.cwd, install_.path());
  EXPECT_EQ(started.args,
            (std::vector<std::string>{
                "--archive", archive_file(), "--sha256", release_.sha256, "--install-dir",
                install_.path(), "--launcher", install_ / "qelvo-launcher.exe", "--error-file",
                work_dir() + "/last-error.txt", "--parent-pid", std::to_string(::getpid())}));
  // Only the standard descriptors reach the updater.
  for (int fd : started.fds) EXPECT_LE(fd, 2);
}

TEST_F(Install, ArchiveRefusals) {
  Answer not_modified = archive_answer("");
  not_modified.status = 304;
  expect_failure(not_modified, "The launcher update archive returned HTTP 304 Not Modified.");
  Answer moved = archive_answer("elsewhere");
  moved.status = 302;
  moved.headers.emplace_back("Location", "https://127.0.0.1:1/x.zip");
  expect_failure(moved, "The launcher update archive returned HTTP 302 Found.");
  Answer missing = archive_answer("no");
  missing.status = 404;
  expect_failure(missing, "The launcher update archive returned HTTP 404 Not Found.");
  Answer odd = archive_answer("odd");
  odd.status = 599;
  expect_failure(odd, "The launcher update archive returned HTTP 599 <unknown status code>.");

  for (const char* encoding : {"gzip", "Identity", ""}) {
    Answer encoded = archive_answer(archive_);
    encoded.headers.emplace_back("Content-Encoding", encoding);
    expect_failure(encoded, "The launcher update archive uses an unsupported encoding.");
  }
  for (const char* length : {"-1", "1e3", "", "18446744073709551616", "10 0"}) {
    Answer bad = archive_answer(archive_);
    bad.content_length = length;
    expect_failure(bad, "The launcher update archive has no valid length.");
  }
  Answer chunked = archive_answer(archive_);
  chunked.mode = Answer::BodyMode::Chunked;
  expect_failure(chunked, "The launcher update archive has no valid length.");
  expect_failure(archive_answer(archive_ + "more"),
                 "The launcher update archive length does not match the manifest.");

  Answer short_body = archive_answer(archive_);
  short_body.mode = Answer::BodyMode::CutOff;
  short_body.cut_after = archive_.size() - 1;
  expect_failure(short_body, "The launcher update archive ended before its declared length.");

  Answer long_body = archive_answer(archive_.substr(0, 1000) + "X");
  long_body.content_length = "1000";
  release_.size = 1000;
  release_.sha256 = sha256_hex_of(archive_.substr(0, 1000));
  sink_.set_record(LauncherUpdateRecord{sink_.record().state, release_});
  expect_failure(long_body, "The launcher update archive is too large.");

  std::string upper = sha256_hex_of(archive_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  release_ = LauncherUpdateRelease{
      archive_.size(), std::string(kWindowsArchiveName), upper, 12, "0.3.21", std::string(64, 'c')};
  sink_.set_record(LauncherUpdateRecord{sink_.record().state, release_});
  expect_failure(archive_answer(archive_),
                 "The launcher update archive SHA-256 does not match the manifest.");
}

TEST_F(Install, FailedInstallCanBeRetriedWithoutANewCheck) {
  Answer broken = archive_answer(archive_);
  broken.status = 503;
  expect_failure(broken, "The launcher update archive returned HTTP 503 Service Unavailable.");
  expect_install_succeeds();
}

// Through a real proxy (tinyproxy tunnels the connection with CONNECT) the archive arrives whole
// and the updater starts; a proxy that refuses the tunnel fails the download with the transfer's
// own description, never with a status of the service, and leaves no archive behind.
TEST_F(Install, TheArchiveComesThroughAProxy) {
  test_service::TinyProxy proxy(service_.service.port());
  test_service::ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  expect_install_succeeds();
  EXPECT_TRUE(read_file(archive_file()) == archive_) << "the archive differs";
  EXPECT_EQ(proxy.tunnels_to(service_.service.port()), 1u) << proxy.log();
}

TEST_F(Install, ARefusedTunnelFailsTheDownload) {
  for (auto refusal : test_service::RefusingProxy::all()) {
    SCOPED_TRACE(test_service::RefusingProxy::name(refusal));
    test_service::RefusingProxy proxy(refusal);
    test_service::ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
    service_.service.clear_requests();
    expect_failure(archive_answer(archive_),
                   "error sending request for url (" + service_.service.url(kArchivePath) + ")");
    EXPECT_EQ(proxy.requests(), 1u);
    EXPECT_TRUE(service_.service.requests().empty());
  }
}

// The updater's copy is read again once it is closed and must still match what was read from the
// installed updater: a copy changed after it was written (another byte, one byte more, its execute
// bits gone) fails the install with its own text and is never started. The same install then
// succeeds and starts its copy once.
TEST_F(Install, ACopyChangedAfterItWasWrittenIsNeverStarted) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#else
  const std::string text = "The copied launcher updater does not match the installed updater.";
  for (std::string_view fault :
       {updater_copy_test_hooks::kRewrittenFault, updater_copy_test_hooks::kExtendedFault,
        updater_copy_test_hooks::kNotExecutableFault}) {
    SCOPED_TRACE(fault);
    service_.service.clear_routes();
    service_.service.script("GET", kArchivePath, archive_answer(archive_));
    sink_.clear_events();
    platform::fault_arm_named(fault);
    auto outcome = install_pending_launcher_update(sink_, context_);
    platform::fault_arm_named("");
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.error().is_refusal());
    EXPECT_EQ(outcome.error().text(), text);
    auto changed = sink_.changed();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1], LauncherUpdateState::install_failed(context_.current_version, text));
    EXPECT_EQ(sink_.record().pending, release_);
    EXPECT_EQ(read_file(archive_file()), archive_);
  }
  expect_install_succeeds();
  EXPECT_EQ(first_stand_in_start(record_path_).args.front(), "--archive");
#endif
}

// The archive's file steps run as blocking jobs. A job that fails to run (its test-build job point
// throws, as an allocation failure inside it would) fails the install with its own text in the
// failed state, and the archive is removed; a removal job that fails to run is ignored, and the
// download's own failure is answered. The same install then succeeds and starts its copy once.
TEST_F(Install, AJobThatFailsToRunFailsTheInstall) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "job points are compiled only into test builds";
#else
  // The job point counts the passes of the job it names over the whole process, and each row's job
  // passes only once before its fault: the n-th row arms the n-th pass.
  int row = 0;
  const auto arm = [&row](const char* job) {
    ::setenv("QELVO_JOB_FAULT", (std::string(job) + ":" + std::to_string(++row)).c_str(), 1);
  };
  for (const char* job : {"launcher-update-archive-create", "launcher-update-archive-write",
                          "launcher-update-archive-sync"}) {
    arm(job);
    expect_failure(archive_answer(archive_), "background task failed");
  }
  arm("launcher-update-archive-removal");
  Answer short_body = archive_answer(archive_);
  short_body.mode = Answer::BodyMode::CutOff;
  short_body.cut_after = 1000;
  service_.service.clear_routes();
  service_.service.script("GET", kArchivePath, short_body);
  auto failed = install_pending_launcher_update(sink_, context_);
  ::unsetenv("QELVO_JOB_FAULT");
  ASSERT_FALSE(failed.ok());
  const std::string ended = "The launcher update archive ended before its declared length.";
  EXPECT_EQ(failed.error().text(), ended);
  EXPECT_EQ(sink_.record().state,
            LauncherUpdateState::install_failed(context_.current_version, ended));
  EXPECT_EQ(read_file(archive_file()), archive_.substr(0, 1000));

  expect_install_succeeds();
#endif
}

// A sink whose progress report fails as an allocation would.
class FailingProgressSink : public RecordingSink {
 public:
  void emit_progress(const DownloadProgress&) override { throw std::bad_alloc(); }
};

// A failure thrown while the download reports a piece settles the install in the failed state with
// the text of a step that could not complete; the same install then succeeds.
TEST_F(Install, AFailureThrownWhileDownloadingSettlesInTheFailedState) {
  FailingProgressSink failing;
  failing.set_record(sink_.record());
  service_.service.clear_routes();
  service_.service.script("GET", kArchivePath, archive_answer(archive_));
  auto failed = install_pending_launcher_update(failing, context_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "background task failed");
  const LauncherUpdateState settled =
      LauncherUpdateState::install_failed(context_.current_version, "background task failed");
  EXPECT_EQ(failing.record().state, settled);
  ASSERT_FALSE(failing.changed().empty());
  EXPECT_EQ(failing.changed().back(), settled);
  EXPECT_FALSE(exists_no_follow(archive_file()));

  sink_.set_record(failing.record());
  expect_install_succeeds();
}

TEST_F(Install, MissingUpdaterFailsBeforeAnyRequest) {
  ::unlink((install_ / "qelvo-launcher-updater.exe").c_str());
  ASSERT_EQ(::mkdir((install_ / "qelvo-launcher-updater.exe").c_str(), 0700), 0);
  expect_failure(archive_answer(archive_), "The launcher updater helper is missing.");
  context_.updater_executable.reset();
  expect_failure(archive_answer(archive_), "The launcher updater helper is missing.");
  EXPECT_TRUE(service_.service.requests().empty());
}

TEST_F(Install, NothingPendingIsARefusal) {
  const LauncherUpdateState before = LauncherUpdateState::current(context_.current_version);
  sink_.set_record(LauncherUpdateRecord{before, std::nullopt});
  auto outcome = install_pending_launcher_update(sink_, context_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_refusal());
  EXPECT_EQ(outcome.error().text(), "No launcher update is ready to download.");
  EXPECT_EQ(sink_.record().state, before);
  EXPECT_TRUE(sink_.changed().empty());
  EXPECT_TRUE(service_.service.requests().empty());
  EXPECT_EQ(LauncherInstallError::of(LauncherInstallError::Kind::Busy).text(),
            "The launcher cannot update while client work or the game is active.");
}

TEST_F(Install, RedirectedWorkingFolderIsRefused) {
  TempDir elsewhere;
  ASSERT_EQ(::mkdir(context_.data_dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), work_dir().c_str()), 0);
  service_.service.script("GET", kArchivePath, archive_answer(archive_));
  auto outcome = install_pending_launcher_update(sink_, context_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().text().find("redirected or unsafe"), std::string::npos)
      << outcome.error().text();
  EXPECT_EQ(sink_.record().state.kind, Kind::Failed);
  EXPECT_EQ(sink_.record().state.message, outcome.error().text());
  EXPECT_FALSE(exists_no_follow(elsewhere / "12-qelvo-launcher-windows-i686.zip"));
}

// A second name of another file, planted at the archive's or at the per-run updater copy's name,
// is neither truncated nor written nor made executable: the install fails with the path's
// "redirected or unsafe" text.
TEST_F(Install, WorkFilesWithASecondNameAreRefused) {
  const std::string other = data_ / "report.txt";
  const std::string content = "the player's own file\n";
  for (const std::string& planted : {archive_file(), updater_copy()}) {
    SCOPED_TRACE(planted);
    ::unlink(planted.c_str());
    write_file(other, content, 0640);
    std::filesystem::create_directories(work_dir());
    ASSERT_EQ(::link(other.c_str(), planted.c_str()), 0);
    service_.service.clear_routes();
    service_.service.script("GET", kArchivePath, archive_answer(archive_));
    auto outcome = install_pending_launcher_update(sink_, context_);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text(), "launcher content path is redirected or unsafe: " + planted);
    EXPECT_EQ(sink_.record().state.kind, Kind::Failed);
    EXPECT_EQ(read_file(other), content);
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

TEST(UpdaterCopy, KeepsTheExecutableBitAndRefusesAnotherFingerprint) {
  TempDir dir;
  write_file(dir / "source.exe", "program bytes", 0750);
  auto copied = copy_updater_program(dir / "source.exe", dir.path(), "copy.exe");
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(copied->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(*copied), "program bytes");

  auto refused = copy_updater_program(dir / "source.exe", dir.path(), "copy2.exe",
                                      updater::Fingerprint{13, std::string(64, '0')});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().failure, UpdaterCopyFailure::Changed);

  ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0600), 0);
  auto fifo = copy_updater_program(dir / "source.exe", dir.path(), "fifo.exe");
  ASSERT_FALSE(fifo.ok());
  ASSERT_EQ(::symlink((dir / "source.exe").c_str(), (dir / "link.exe").c_str()), 0);
  auto link = copy_updater_program(dir / "source.exe", dir.path(), "link.exe");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(read_file(dir / "source.exe"), "program bytes");
}

}  // namespace
}  // namespace qelvo::selfupdate
